/*
 * Answers request paths from a bundle of Brotli-compressed files. serve cuts off the query, tries
 * a series of candidate paths and gets each body from lookup, which finds the entry by binary
 * search and decompresses it on first use. The plain bytes stay in a cache with one slot per file,
 * so the views handed out are valid as long as the server lives.
 */
#include "lib/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace varnok::app {

namespace {

struct Kind {
    std::string_view ending;
    std::string_view type;
};

constexpr Kind EXTENSIONS[] = {
    {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
    {".json", "application/json"}, {".png", "image/png"},      {".woff2", "application/font-woff"},
    {".webm", "video/webm"},
};

struct Magic {
    std::string_view prefix;
    std::string_view type;
};

const Magic MAGICS[] = {
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "image/png"},
    {"wOF2", "application/font-woff"},
    {"wOFF", "application/font-woff"},
    {std::string_view("\x1a\x45\xdf\xa3", 4), "video/webm"},
};

}  // namespace

// The leading bytes win over the name: a file ending in .woff2 that starts with the PNG signature
// is image/png.
std::string_view content_type_for(std::string_view path, std::string_view bytes) {
    for (const auto& m : MAGICS)
        if (bytes.starts_with(m.prefix)) return m.type;
    for (const auto& k : EXTENSIONS)
        if (path.ends_with(k.ending)) return k.type;
    return "application/octet-stream";
}

std::string content_security_policy(std::span<const std::string_view> boot_script_hashes) {
    std::string script = "script-src 'self'";
    for (auto h : boot_script_hashes) {
        script += ' ';
        script += h;
    }
    // Svelte writes style attributes; styles cannot run code, scripts are what is locked down.
    return "default-src 'self'; " + script +
           "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
           "media-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
           "frame-ancestors 'none'; form-action 'none'";
}

// Slot i belongs to bundle.files[i]. The vectors get their full size here and must not be resized
// later, since lookup returns views into plain.
struct AssetServer::Cache {
    explicit Cache(size_t n) : once(n), plain(n) {}
    std::vector<std::once_flag> once;
    std::vector<std::string> plain;
};

AssetServer::AssetServer(const AssetBundle& bundle)
    : bundle_(bundle), cache_(std::make_unique<Cache>(bundle.files.size())) {
    // Without hashes for the entry page the span stays empty and the policy admits scripts from
    // 'self' only.
    std::span<const std::string_view> boot;
    for (const auto& page : bundle.inline_script_hashes)
        if (page.page == ENTRY_PAGE) boot = page.hashes;
    csp_ = app::content_security_policy(boot);
}

// Defined here, where Cache is complete, because unique_ptr needs the full type to delete it.
AssetServer::~AssetServer() = default;

std::optional<std::string_view> AssetServer::lookup(std::string_view path) const {
    auto files = bundle_.files;
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == files.end() || it->path != path) return std::nullopt;
    size_t i = static_cast<size_t>(it - files.begin());
    // Concurrent first requests for one file decompress it once while the others wait; each file
    // has its own flag, so different files do not block each other.
    std::call_once(cache_->once[i], [&] {
        std::string out(it->plain_size, '\0');
        size_t size = out.size();
        auto rc = BrotliDecoderDecompress(it->stored_size, it->data, &size,
                                          reinterpret_cast<uint8_t*>(out.data()));
        // size goes in as the buffer's capacity and comes back as the bytes written, so a stream
        // shorter than plain_size is caught too.
        if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != it->plain_size)
            fatal("embedded asset " + std::string(it->path) + " does not decode");
        cache_->plain[i] = std::move(out);
    });
    return std::string_view(cache_->plain[i]);
}

void AssetServer::warm() const {
    for (const auto& f : bundle_.files) lookup(f.path);
}

AssetResponse AssetServer::serve(std::string_view request_path) const {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (path.empty() || path == "/") path = ENTRY_PAGE;
    auto answer = [&](std::string_view p) -> std::optional<AssetResponse> {
        auto body = lookup(p);
        if (!body) return std::nullopt;
        auto entry =
            std::lower_bound(bundle_.files.begin(), bundle_.files.end(), p,
                             [](const AssetEntry& e, std::string_view q) { return e.path < q; });
        // The path comes from the table, not from p, which may view a temporary such as base +
        // ".html".
        return AssetResponse{entry->path, *body, content_type_for(p, *body)};
    };
    if (auto r = answer(path)) return *r;
    // For "/wallet/" the tries are "/wallet/", "/wallet/.html", "/wallet/index.html" and then the
    // entry page; dropping the slash avoids "/wallet//index.html".
    std::string base(path);
    if (auto r = answer(base + ".html")) return *r;
    if (base.ends_with('/')) base.pop_back();
    if (auto r = answer(base + "/index.html")) return *r;
    if (auto r = answer(ENTRY_PAGE)) return *r;
    fatal("the embedded assets have no entry page");
}

}  // namespace varnok::app
