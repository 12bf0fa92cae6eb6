// The embedded asset table of our own build and the serving rules over it.
#include "lib/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "crypto.h"

namespace varnok::app {
namespace {

// Builds the server on the first call and keeps it for the whole run, so tests that use it share
// its decoded files and a file may already be decoded when a test asks for it. The timing test
// builds its own servers for that reason.
const AssetServer& server() {
    static const AssetServer s(embedded_assets());
    return s;
}

// Gives the form in which a content security policy lists a hash. Base64 turns the 32 digest bytes
// into 44 characters plus a closing NUL, which fits the 64-byte buffer. EVP_EncodeBlock returns
// the length without the NUL, so the NUL stays out of the string.
std::string csp_hash(std::string_view data) {
    H256 digest = sha256(as_bytes(data));
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest.data(), 32);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// Keeps the table's order, which the script hash test relies on to pair paths with hashes by
// index. The views point at the table's own path text, so nothing is copied.
std::vector<std::string_view> paths_ending(std::string_view ending) {
    std::vector<std::string_view> out;
    for (const auto& f : embedded_assets().files)
        if (f.path.ends_with(ending)) out.push_back(f.path);
    return out;
}

TEST(EmbeddedAssets, TableIsSortedAndEveryEntryDecodesToItsSize) {
    const auto files = embedded_assets().files;
    ASSERT_FALSE(files.empty());
    // Strictly less, so a path listed twice fails as well as one out of order.
    for (size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
    for (const auto& f : files) {
        EXPECT_TRUE(f.path.starts_with("/")) << f.path;
        auto body = server().lookup(f.path);
        ASSERT_TRUE(body) << f.path;
        // Compares the decoded length with the length the table records for the uncompressed file.
        EXPECT_EQ(body->size(), f.plain_size) << f.path;
    }
    for (auto path :
         {"/index.html", "/_app/version.json", "/favicon.png", "/logo.png", "/uploads/load.webm"})
        EXPECT_TRUE(server().lookup(path)) << path;
}

// Requests that name no file in the table, including ones with dot segments, encoded dots or
// backslashes, get the entry page instead of an error.
TEST(EmbeddedAssets, RootAndUnknownPathsAnswerTheEntryPage) {
    auto index = server().lookup("/index.html");
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->starts_with("<!doctype html>"));
    for (const char* path :
         {"/", "", "/index.html", "/wallet", "/wallet/", "/a/b/c.js", "/../../etc/passwd",
          "/%2e%2e/%2e%2e/etc/passwd", "//etc/passwd", "/index.html/../../x", "/_app/", "/fonts",
          "/?x=1", "/#/c/name", "\\..\\..\\windows", "/logo.png/../../../etc/hosts"}) {
        AssetResponse r = server().serve(path);
        EXPECT_EQ(r.path, "/index.html") << path;
        // Comparing addresses, not text, shows that the answers share one decoded buffer and that
        // no request made its own copy.
        EXPECT_EQ(r.body.data(), index->data()) << path;
        EXPECT_EQ(r.content_type, "text/html") << path;
    }
    // A query or fragment does not change which file answers.
    EXPECT_EQ(server().serve("/logo.png?v=2").path, "/logo.png");
    EXPECT_EQ(server().serve("/_app/version.json#x").path, "/_app/version.json");
}

TEST(EmbeddedAssets, ContentTypesFollowTheFileKind) {
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {".html", "text/html"},  {".js", "text/javascript"},
        {".css", "text/css"},    {".json", "application/json"},
        {".png", "image/png"},   {".woff2", "application/font-woff"},
        {".webm", "video/webm"},
    };
    size_t checked = 0;
    for (const auto& f : embedded_assets().files) {
        // The suffixes cannot be confused with one another: a path ending in ".json" does not end
        // in ".js", so the order of the kinds does not matter.
        auto kind = std::find_if(std::begin(kinds), std::end(kinds),
                                 [&](const auto& k) { return f.path.ends_with(k.first); });
        // Has to be an ASSERT, because kind is dereferenced below and would be the end iterator
        // for a file of no listed kind. A new kind of asset therefore needs a row in kinds.
        ASSERT_NE(kind, std::end(kinds)) << "file of no known kind: " << f.path;
        AssetResponse r = server().serve(f.path);
        EXPECT_EQ(r.path, f.path);
        EXPECT_EQ(r.content_type, kind->second) << f.path;
        ++checked;
    }
    EXPECT_EQ(checked, embedded_assets().files.size());
}

TEST(ContentType, LeadingBytesWinOverTheExtension) {
    // Named strings, because the cases hold views that must not outlive the bytes. The lengths are
    // 8 signature bytes plus 4 dots here, and 4 plus 4 for webm.
    const std::string png("\x89PNG\r\n\x1a\n....", 12);
    const std::string webm("\x1a\x45\xdf\xa3....", 8);
    const struct {
        std::string_view path, bytes, type;
    } cases[] = {
        {"/x.js", png, "image/png"},
        {"/x.html", webm, "video/webm"},
        {"/x.css", "wOF2....", "application/font-woff"},
        {"/x.png", "plain text", "image/png"},
        {"/x.unknown", "plain text", "application/octet-stream"},
        {"/noext", "", "application/octet-stream"},
    };
    // The first three cases contradict their extension and follow the bytes. With plain text the
    // extension decides, as "/x.png" shows, and an unknown or absent extension gives the
    // octet-stream type, even for an empty body.
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path;
}

TEST(EmbeddedAssets, VersionRecordIsExact) {
    auto body = server().lookup("/_app/version.json");
    ASSERT_TRUE(body);
    // The whole body is compared, so a trailing newline or added space would fail: 26 characters
    // up to the closing quote and 1 for the brace make 27.
    EXPECT_EQ(*body, R"({"version":"1784725874347"})");
    EXPECT_EQ(body->size(), 27u);
}

// The hash list carries no paths, so position is the sole link: hash i belongs to the i-th ".js"
// file of the table.
TEST(EmbeddedAssets, OneScriptHashPerScriptInPathOrder) {
    const auto scripts = paths_ending(".js");
    const auto hashes = embedded_assets().script_hashes;
    ASSERT_FALSE(scripts.empty());
    // Stops the test on a length mismatch, since the loop indexes hashes by the position in
    // scripts.
    ASSERT_EQ(hashes.size(), scripts.size());
    for (size_t i = 0; i < scripts.size(); ++i) {
        // 8 characters for the opening quote and "sha256-", 44 of base64 and 1 closing quote make
        // 53.
        EXPECT_EQ(hashes[i].size(), 53u);
        // Hashes the decoded script, as the browser does with what it receives, not the compressed
        // bytes in the table.
        EXPECT_EQ(hashes[i], csp_hash(*server().lookup(scripts[i]))) << scripts[i];
    }
    EXPECT_TRUE(std::is_sorted(scripts.begin(), scripts.end()));
}

TEST(EmbeddedAssets, TheEighteenFontFacesArePresent) {
    std::set<std::string> expected;
    // Builds the expected names from the combinations: 4 weights by 3 subsets for sans and 3 by 2
    // for mono, 12 + 6 = 18. One of them is "/fonts/ibm-plex-sans-latin-ext-400-normal.woff2".
    for (auto [family, weights, subsets] :
         {std::tuple{"sans", std::vector{400, 500, 600, 700},
                     std::vector<std::string>{"latin", "latin-ext", "cyrillic"}},
          std::tuple{"mono", std::vector{400, 500, 600},
                     std::vector<std::string>{"latin", "latin-ext"}}})
        for (int w : weights)
            for (const auto& s : subsets)
                expected.insert("/fonts/ibm-plex-" + std::string(family) + "-" + s + "-" +
                                std::to_string(w) + "-normal.woff2");
    ASSERT_EQ(expected.size(), 18u);
    std::set<std::string> present;
    for (auto p : paths_ending(".woff2")) present.insert(std::string(p));
    // Set equality catches an extra font file as well as a missing one.
    EXPECT_EQ(present, expected);
    for (const auto& p : expected) {
        auto body = server().lookup(p);
        ASSERT_TRUE(body) << p;
        EXPECT_TRUE(body->starts_with("wOF2")) << p;
    }
}

// Derives the boot script's hash from the page, so a changed script whose hash was not carried
// into the policy fails here and not as a blocked script in the window.
TEST(EmbeddedAssets, PolicyAllowsTheBootScriptOnly) {
    const std::string& csp = server().content_security_policy();
    std::string page(*server().lookup("/index.html"));
    // The entry page's inline boot script, hashed here from the served page itself.
    size_t open = page.find("<script>");
    ASSERT_NE(open, std::string::npos);
    // 8 is the length of "<script>". The hash must cover exactly the bytes between the tags, with
    // their line breaks and indentation, or it would not match.
    size_t start = open + 8;
    std::string boot = page.substr(start, page.find("</script>", start) - start);
    // The hash is expected directly after 'self', so a change in the order of the script sources
    // also fails this check.
    EXPECT_NE(csp.find("script-src 'self' " + csp_hash(boot)), std::string::npos) << csp;
    for (const char* part :
         {"default-src 'self'", "object-src 'none'", "base-uri 'none'", "frame-ancestors 'none'",
          "font-src 'self' data:", "img-src 'self' data:", "media-src 'self'"})
        EXPECT_NE(csp.find(part), std::string::npos) << part;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // Looks at the script sources; 'unsafe-inline' under another directive would not fail it.
    EXPECT_EQ(csp.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

// Shows the single decoding by address, and bounds the time of repeated requests with and without
// warm(). The first request's time and the time of warm() itself are printed but not bounded, as
// they depend on file size and machine.
TEST(EmbeddedAssets, ServingIsFastAndDecompressesOnce) {
    using Clock = std::chrono::steady_clock;
    // A later request's time is the best of three, so one descheduling on a busy machine is
    // not taken for a slow path.
    auto best_of_three = [](const AssetServer& server, std::string_view path) {
        // A start value in milliseconds far above a real measurement, so the first round replaces
        // it.
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            auto t = Clock::now();
            server.serve(path);
            best =
                std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
        return best;
    };
    // A server of its own, since the shared one may have decoded files in earlier tests and would
    // hide the cost of a first request.
    AssetServer fresh(embedded_assets());
    double first_max = 0, again_max = 0;
    for (const auto& f : embedded_assets().files) {
        auto t0 = Clock::now();
        auto a = fresh.serve(f.path);
        auto t1 = Clock::now();
        auto b = fresh.serve(f.path);
        // Equal addresses mean the second request was answered from the buffer the first one
        // filled.
        EXPECT_EQ(a.body.data(), b.body.data()) << "decoded again: " << f.path;
        first_max = std::max(first_max, std::chrono::duration<double, std::milli>(t1 - t0).count());
        again_max = std::max(again_max, best_of_three(fresh, f.path));
    }
    AssetServer warmed(embedded_assets());
    auto t0 = Clock::now();
    warmed.warm();
    double warm_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    double warm_max = 0;
    for (const auto& f : embedded_assets().files)
        warm_max = std::max(warm_max, best_of_three(warmed, f.path));
    std::printf(
        "asset serve: unwarmed first request at most %.3f ms, later ones at most %.4f ms; "
        "warming all %zu files %.1f ms, then at most %.4f ms\n",
        first_max, again_max, embedded_assets().files.size(), warm_ms, warm_max);
    EXPECT_LT(again_max, 5.0);
    EXPECT_LT(warm_max, 5.0);
}

// A small table of our own for the rules the built page does not exercise.
struct Fixture {
    // Owns the compressed bytes that files points into, so it must live and stay in place as long
    // as the bundle is used. A copied Fixture would still point into the original.
    std::vector<std::string> stored;
    std::vector<AssetEntry> files;
    AssetBundle bundle;

    explicit Fixture(std::vector<std::pair<std::string_view, std::string>> plain) {
        // Without the reserve, a growing vector would move its strings, and a compressed text
        // short enough to sit inside the string object would leave the pointer in files dangling.
        stored.reserve(plain.size());
        for (auto& [path, text] : plain) {
            // size goes in as the buffer's capacity and comes back as the number of bytes written,
            // which is why out is cut to it afterwards.
            size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
            std::string out(size, '\0');
            BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const uint8_t*>(text.data()), &size,
                                  reinterpret_cast<uint8_t*>(out.data()));
            out.resize(size);
            stored.push_back(std::move(out));
            // The address is taken after the move into stored, because moving a short string
            // changes where its bytes are. The last value is the length before compression.
            files.push_back({path, reinterpret_cast<const unsigned char*>(stored.back().data()),
                             stored.back().size(), text.size()});
        }
        // Set once files is complete, so the bundle covers all entries.
        bundle = {files, {}, {}};
    }
};

// "/about" finds "/about.html" and "/docs" finds "/docs/index.html", with or without a trailing
// slash. "/docs/x" falls back to the root entry page, not to the index of its own directory.
TEST(AssetServing, TriesHtmlAndIndexBeforeTheEntryPage) {
    Fixture f({{"/about.html", "about"},
               {"/docs/index.html", "docs"},
               {"/index.html", "entry"},
               {"/notes", "bare"}});
    AssetServer s(f.bundle);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/about", "/about.html"},     {"/about.html", "/about.html"},
        {"/docs", "/docs/index.html"}, {"/docs/", "/docs/index.html"},
        {"/notes", "/notes"},          {"/nothing", "/index.html"},
        {"/", "/index.html"},          {"/docs/x", "/index.html"},
    };
    for (auto [request, answer] : cases) EXPECT_EQ(s.serve(request).path, answer) << request;
}

// GoogleTest runs suites whose name ends in DeathTest before the others, so the child process is
// started before other tests have run.
TEST(AssetServingDeathTest, ADamagedStreamIsFatal) {
    static const unsigned char junk[] = {0xff, 0xfe, 0xfd, 0x00, 0x01};
    const AssetEntry files[] = {{"/index.html", junk, sizeof junk, 100}};
    AssetBundle bundle{files, {}, {}};
    // Built outside EXPECT_DEATH: construction must succeed with the damaged entry, as the stream
    // is first decoded by the lookup.
    AssetServer s(bundle);
    EXPECT_DEATH(s.lookup("/index.html"), "does not decode");
}

}  // namespace
}  // namespace varnok::app
