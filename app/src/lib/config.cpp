/*
 * Builds one AppConfig from the embedded JSON text and icon pixels, then answers questions about
 * it from the window and the page. build_app_config hands both blobs to parse_app_config, which
 * fills the structure field by field and ends at the first value that does not fit, so a caller
 * gets a complete configuration or an error text. The later queries hold no state and only read
 * the AppConfig they are given. decide_link builds on opener_allows, which relies on the patterns
 * having passed check_pattern during parsing.
 */
#include "lib/config.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "lib/assets.h"

namespace varnok::app {

namespace {

using nlohmann::json;

// Reads one numeric part; `whole` serves only the error text. from_chars stops at the first
// character that is not a digit, so the end pointer must reach the end of the part: "1a" fails
// there, and a number beyond 64 bits fails through ec. "0" passes, "01" does not.
std::expected<uint64_t, std::string> version_number(std::string_view part, std::string_view whole) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
        (part.size() > 1 && part[0] == '0'))
        return std::unexpected("version " + std::string(whole) + " is not a semantic version");
    return value;
}

// Every pattern is checked once here, so a broken one stops the start-up, not a click.
std::expected<void, std::string> check_pattern(const std::string& pattern) {
    // The colon is required because opener_allows matches a pattern against the whole URL, scheme
    // included.
    if (pattern.empty() || pattern.find(':') == std::string::npos ||
        std::count(pattern.begin(), pattern.end(), '[') !=
            std::count(pattern.begin(), pattern.end(), ']'))
        return std::unexpected("opener pattern " + pattern + " does not compile");
    return {};
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    std::string_view core = text.substr(0, text.find_first_of("-+"));
    // A tail mark with nothing behind it is refused: for "1.2.3-" the core has 5 characters and
    // the text 6. What a longer tail contains is not examined.
    if (core.size() < text.size() && core.size() + 1 == text.size())
        return std::unexpected("version " + std::string(text) + " is not a semantic version");
    SemVer v;
    uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        size_t dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return std::unexpected("version " + std::string(text) + " is not a semantic version");
        auto n = version_number(core.substr(0, dot), text);
        if (!n) return std::unexpected(n.error());
        *parts[i] = *n;
        core = dot == std::string_view::npos ? std::string_view() : core.substr(dot + 1);
    }
    return v;
}

// The JSON reads throw on a missing key or a wrong type, and the catch below turns that into an
// error text; checks on the values themselves return their own message directly.
std::expected<AppConfig, std::string> parse_app_config(std::string_view text,
                                                       std::string_view window_icon_rgba) {
    AppConfig c;
    try {
        json j = json::parse(text);
        c.product_name = j.at("productName").get<std::string>();
        c.version_text = j.at("version").get<std::string>();
        auto version = parse_semver(c.version_text);
        if (!version) return std::unexpected(version.error());
        c.version = *version;
        c.identifier = j.at("identifier").get<std::string>();
        const json& pkg = j.at("package");
        c.package_name = pkg.at("name").get<std::string>();
        c.package_authors = pkg.at("authors").get<std::vector<std::string>>();
        c.package_description = pkg.at("description").get<std::string>();
        const json& build = j.at("build");
        c.frontend_dist = build.at("frontendDist").get<std::string>();
        c.entry_page = build.at("entryPage").get<std::string>();
        // The one key that may be absent; it then becomes an empty string.
        c.dev_url = build.value("devUrl", "");
        const json& windows = j.at("app").at("windows");
        // AppConfig has room for a single window, so an empty list or a second entry is an error
        // instead of being ignored.
        if (windows.size() != 1) return std::unexpected("exactly one window must be configured");
        const json& w = windows.at(0);
        WindowConfig& win = c.window;
        win.label = w.at("label").get<std::string>();
        win.title = w.at("title").get<std::string>();
        win.url = w.at("url").get<std::string>();
        win.width = w.at("width").get<int>();
        win.height = w.at("height").get<int>();
        win.min_width = w.at("minWidth").get<int>();
        win.min_height = w.at("minHeight").get<int>();
        // Pairs each JSON key with the address of its field in c.window. A new flag needs a row
        // here and a field in WindowConfig.
        const std::pair<const char*, bool*> flags[] = {
            {"center", &win.center},
            {"resizable", &win.resizable},
            {"maximizable", &win.maximizable},
            {"minimizable", &win.minimizable},
            {"closable", &win.closable},
            {"decorations", &win.decorations},
            {"shadow", &win.shadow},
            {"transparent", &win.transparent},
            {"visible", &win.visible},
            {"focus", &win.focus},
            {"fullscreen", &win.fullscreen},
            {"maximized", &win.maximized},
            {"alwaysOnTop", &win.always_on_top},
            {"skipTaskbar", &win.skip_taskbar},
            {"zoomHotkeys", &win.zoom_hotkeys},
        };
        // at() makes every flag mandatory, so the defaults in WindowConfig do not stand in for a
        // key left out of the file.
        for (auto [key, field] : flags) *field = w.at(key).get<bool>();
        // With both minimums above zero and the size at least the minimum, width and height are
        // positive too.
        if (win.min_width <= 0 || win.min_height <= 0 || win.width < win.min_width ||
            win.height < win.min_height)
            return std::unexpected("window size is below its minimum");
        c.icons = j.at("bundle").at("icon").get<std::vector<std::string>>();
        const json& grant = j.at("grant");
        c.granted_windows = grant.at("windows").get<std::vector<std::string>>();
        c.window_ops = grant.at("window").get<std::vector<std::string>>();
        c.event_ops = grant.at("event").get<std::vector<std::string>>();
        c.opener_patterns = grant.at("opener").at("openUrl").get<std::vector<std::string>>();
    } catch (const json::exception& e) {
        return std::unexpected(std::string("configuration: ") + e.what());
    }
    for (const auto& p : c.opener_patterns)
        if (auto ok = check_pattern(p); !ok) return std::unexpected(ok.error());
    // 16 x 16 pixels of 4 bytes make 1024 bytes. Only the length is checked, so an icon in another
    // pixel layout of the same size would pass.
    if (window_icon_rgba.size() != 4 * WINDOW_ICON_SIZE * WINDOW_ICON_SIZE)
        return std::unexpected("window icon is not 16 x 16 RGBA");
    c.window_icon_rgba = std::string(window_icon_rgba);
    return c;
}

std::expected<AppConfig, std::string> build_app_config() {
    auto text = embedded_blob("config");
    auto icon = embedded_blob("window_icon");
    if (!text || !icon) return std::unexpected("the configuration is not embedded");
    return parse_app_config(*text, *icon);
}

// Lowers the case of the scheme alone, since the rest of a URL may depend on case: "HTTPS:Page" is
// matched as "https:Page". A URL without a colon has no scheme and is refused.
bool opener_allows(const AppConfig& config, std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string text(url);
    std::transform(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), text.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    // fnmatch reads a C string and would stop at a NUL, judging only the front of the URL, so a
    // URL containing one is refused.
    if (text.find('\0') != std::string::npos) return false;
    // With flags 0, '*' also matches '/', so one pattern can cover paths of any depth. An empty
    // pattern list allows nothing.
    return std::any_of(
        config.opener_patterns.begin(), config.opener_patterns.end(),
        [&](const std::string& p) { return fnmatch(p.c_str(), text.c_str(), 0) == 0; });
}

LinkDecision decide_link(const AppConfig& config, std::string_view own_origin, std::string_view url,
                         LinkClick click) {
    // The character after the origin must be '/', or a longer name would count as the page's own:
    // "app:one" covers "app:one/x" but not "app:onetwo".
    bool own =
        url == own_origin || (url.starts_with(own_origin) && url.size() > own_origin.size() &&
                              url[own_origin.size()] == '/');
    // The page's own origin is settled first, so its URLs never reach the system opener, whatever
    // keys were held.
    if (own) return click.new_window ? LinkDecision::Refuse : LinkDecision::Load;
    if ((click.new_window || click.ctrl_or_shift) && !click.alt_or_meta &&
        opener_allows(config, url))
        return LinkDecision::OpenExternally;
    return LinkDecision::Refuse;
}

// Compares the exact name, case included; an empty list grants nothing. Only window_ops is
// consulted, not granted_windows.
bool window_op_granted(const AppConfig& config, std::string_view op) {
    return std::find(config.window_ops.begin(), config.window_ops.end(), op) !=
           config.window_ops.end();
}

}  // namespace varnok::app
