// The built-in configuration: the embedded copy, its checks, the link rules it carries.
#include "lib/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/assets.h"

namespace varnok::app {
namespace {

// Uses EXPECT rather than ASSERT because a fatal assertion needs a void function. On failure the
// error text is recorded and a default AppConfig goes back, so the calling test still runs and its
// own comparisons fail as well.
AppConfig embedded() {
    auto c = build_app_config();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : AppConfig{};
}

TEST(AppConfig, EmbeddedCopyDescribesTheOneWindow) {
    AppConfig c = embedded();
    EXPECT_EQ(c.product_name, "Varnok");
    EXPECT_EQ(c.version_text, "1.0.0");
    EXPECT_EQ(c.version.major, 1u);
    EXPECT_EQ(c.package_name, "varnok-app");
    EXPECT_EQ(c.package_authors, std::vector<std::string>{"you"});
    EXPECT_EQ(c.frontend_dist, "../build");
    EXPECT_EQ(c.entry_page, "index.html");
    const WindowConfig& w = c.window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Varnok");
    EXPECT_EQ(w.width, 1200);
    EXPECT_EQ(w.height, 820);
    EXPECT_EQ(w.min_width, 900);
    EXPECT_EQ(w.min_height, 600);
    // The flags are joined into one condition, so a failure here says that some flag is off but
    // not which one.
    EXPECT_TRUE(w.center && w.resizable && w.visible && w.focus);
    EXPECT_FALSE(w.decorations || w.fullscreen || w.maximized || w.skip_taskbar ||
                 w.always_on_top || w.transparent);
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                 "icons/128x128@2x.png", "icons/icon.icns",
                                                 "icons/icon.ico"}));
    // 1024 bytes are 256 pixels at four bytes per pixel, which means the decoded icon is raw pixel
    // data and not an image file.
    EXPECT_EQ(c.window_icon_rgba.size(), 1024u);
    EXPECT_EQ(c.granted_windows, std::vector<std::string>{"main"});
}

TEST(AppConfig, OnlyTheTitleBarsWindowOperationsAreGranted) {
    AppConfig c = embedded();
    for (const char* op : {"minimize", "maximize", "unmaximize", "toggleMaximize", "close",
                           "isMaximized", "startDragging", "startResizeDragging"})
        EXPECT_TRUE(window_op_granted(c, op)) << op;
    // "Close" differs from the granted "close" by one capital, so names are compared with case.
    // The empty name must miss too.
    for (const char* op :
         {"setTitle", "setSize", "setPosition", "hide", "setDecorations", "create", "Close", ""})
        EXPECT_FALSE(window_op_granted(c, op)) << op;
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
    for (const char* ok : {"1.0.0", "0.0.1", "10.20.30", "1.0.0-rc.1", "1.0.0+build"})
        EXPECT_TRUE(parse_semver(ok)) << ok;
    // Covers too few and too many parts, a leading zero, a letter, an empty part, a sign, a
    // dangling hyphen and a leading blank. None of these may be trimmed or repaired into a
    // version.
    for (const char* bad :
         {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.0.x", "1..0", "-1.0.0", "1.0.0-", " 1.0.0"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
    // Three different numbers, so that a mix-up between the parts would show.
    auto v = parse_semver("3.14.159");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 3u);
    EXPECT_EQ(v->minor, 14u);
    EXPECT_EQ(v->patch, 159u);
}

TEST(AppConfig, ValuesThatDoNotFitStopTheStart) {
    auto text = embedded_blob("config");
    auto icon = embedded_blob("window_icon");
    // Fatal, because the following lines dereference both blobs.
    ASSERT_TRUE(text && icon);
    const nlohmann::json base = nlohmann::json::parse(*text);
    // Every case makes one change to a configuration that otherwise parses, and names a fragment
    // of the message expected for it. The pattern case adds a bracket that is never closed; the
    // width of 800 falls under the embedded minimum of 900.
    const struct {
        const char* name;
        std::function<void(nlohmann::json&)> change;
        const char* error;
    } cases[] = {
        {"version", [](auto& j) { j["version"] = "1.0"; }, "not a semantic version"},
        {"pattern", [](auto& j) { j["grant"]["opener"]["openUrl"].push_back("https://[x"); },
         "does not compile"},
        {"two windows", [](auto& j) { j["app"]["windows"].push_back(j["app"]["windows"][0]); },
         "exactly one window"},
        {"below minimum", [](auto& j) { j["app"]["windows"][0]["width"] = 800; }, "minimum"},
        {"missing title", [](auto& j) { j["app"]["windows"][0].erase("title"); }, "title"},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that one change cannot leak into the next and cause the
        // error expected there.
        nlohmann::json j = base;
        c.change(j);
        auto r = parse_app_config(j.dump(), *icon);
        // Must stop the test on success, since the next line reads the error, which a successful
        // result does not hold.
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
    }
    // One byte short, 1023 instead of 1024, is enough to refuse the icon although the JSON is
    // unchanged.
    EXPECT_FALSE(parse_app_config(*text, icon->substr(1)));
    // The untouched pair passes, which shows that the refusals above come from the changes.
    EXPECT_TRUE(parse_app_config(*text, *icon));
}

TEST(LinkOpener, HandsOnlyTheFourSchemesToTheSystem) {
    AppConfig c = embedded();
    // The upper-case address shows that the scheme is matched without regard to case.
    for (const char* ok : {"https://example.org/x", "http://example.org", "HTTPS://EXAMPLE.ORG",
                           "mailto:a@example.org", "tel:+123"})
        EXPECT_TRUE(opener_allows(c, ok)) << ok;
    // "httpx" guards against matching a mere prefix of a scheme, "https:/x" lacks the second slash
    // and "mailto" lacks the colon. The app's own scheme is refused here as well, since it is
    // loaded inside the window and not handed out.
    for (const char* bad :
         {"file:///etc/passwd", "javascript:alert(1)", "varnok://app/", "data:text/html,x",
          "ftp://example.org", "about:blank", "httpx://example.org", "https:/x", "mailto", ""})
        EXPECT_FALSE(opener_allows(c, bad)) << bad;
}

TEST(LinkOpener, NavigationStaysOnTheOwnOriginAndNewWindowsNeverOpen) {
    AppConfig c = embedded();
    using D = LinkDecision;
    const struct {
        const char* url;
        bool new_window, ctrl_or_shift, alt_or_meta;
        D want;
    } cases[] = {
        {"varnok://app/", false, false, false, D::Load},
        {"varnok://app/wallet", false, false, false, D::Load},
        {"varnok://app", false, false, false, D::Load},
        {"varnok://app/", true, false, false, D::Refuse},
        {"varnok://application/", false, false, false, D::Refuse},
        {"varnok://app.evil/", false, false, false, D::Refuse},
        {"https://example.org/", false, false, false, D::Refuse},
        {"https://example.org/", true, false, false, D::OpenExternally},
        {"https://example.org/", false, true, false, D::OpenExternally},
        {"mailto:a@example.org", true, false, false, D::OpenExternally},
        {"file:///etc/passwd", true, false, false, D::Refuse},
        {"file:///etc/passwd", false, true, false, D::Refuse},
        {"javascript:alert(1)", true, true, false, D::Refuse},
        {"about:blank", false, false, false, D::Refuse},
        {"https://example.org/", true, false, true, D::Refuse},
        {"https://example.org/", false, true, true, D::Refuse},
        {"varnok://app/wallet", false, false, true, D::Load},
    };
    for (const auto& k : cases)
        EXPECT_EQ(
            decide_link(c, "varnok://app", k.url, {k.new_window, k.ctrl_or_shift, k.alt_or_meta}),
            k.want)
            << k.url << " new_window=" << k.new_window << " ctrl/shift=" << k.ctrl_or_shift
            << " alt/meta=" << k.alt_or_meta;
}

}  // namespace
}  // namespace varnok::app
