// The application's built-in configuration: who the application is, its one window, where the
// page comes from, what the page may ask of the shell, and its icons. Built once at start-up
// from the configuration file embedded in the program (app/web/config/varnok.conf.json);
// nothing is read from disk at run time.
//
//   auto config = build_app_config();              // from the embedded copy
//   if (!config) fail(config.error());
//   if (opener_allows(*config, url)) open_externally(url);
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::app {

struct SemVer {
    uint64_t major = 0, minor = 0, patch = 0;
};

// "MAJOR.MINOR.PATCH" with an optional "-pre" / "+build" tail; numbers without leading zeros.
[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    bool center = false, resizable = false, maximizable = false, minimizable = false,
         closable = false, decorations = true, shadow = false, transparent = false, visible = true,
         focus = true, fullscreen = false, maximized = false, always_on_top = false,
         skip_taskbar = false, zoom_hotkeys = false;
};

struct AppConfig {
    std::string product_name;
    std::string version_text;
    SemVer version;
    std::string identifier;
    std::string package_name;
    std::vector<std::string> package_authors;
    std::string package_description;
    std::string frontend_dist;
    std::string entry_page;
    std::string dev_url;
    WindowConfig window;  // the single window, "main"
    std::vector<std::string> icons;
    std::string window_icon_rgba;  // 16 x 16, 8-bit RGBA
    // The grant: the windows it applies to, their window and event operations, and the URL
    // patterns the link opener hands to the system ('*' matches anything).
    std::vector<std::string> granted_windows;
    std::vector<std::string> window_ops;
    std::vector<std::string> event_ops;
    std::vector<std::string> opener_patterns;
};

inline constexpr int WINDOW_ICON_SIZE = 16;

// Reads the configuration text and the window icon's raw pixels; any value that does not fit
// (a version that does not parse, a pattern that does not compile, a wrong icon size) is an
// error naming it.
[[nodiscard]] std::expected<AppConfig, std::string> parse_app_config(
    std::string_view json, std::string_view window_icon_rgba);

// The configuration embedded in the program.
[[nodiscard]] std::expected<AppConfig, std::string> build_app_config();

// Whether the link opener may hand this URL to the system (its scheme compared without case).
bool opener_allows(const AppConfig& config, std::string_view url);

// What the window does with a navigation or new-window request of its page: load it (a page of
// its own origin), hand it to the system's link opener (an allowed URL that asks for a new
// window or was clicked with Ctrl or Shift, but not with Alt or Meta), or refuse it.
enum class LinkDecision { Load, OpenExternally, Refuse };
struct LinkClick {
    bool new_window = false;
    bool ctrl_or_shift = false;
    bool alt_or_meta = false;
};
LinkDecision decide_link(const AppConfig& config, std::string_view own_origin, std::string_view url,
                         LinkClick click);

// Whether the window's page may call this window operation.
bool window_op_granted(const AppConfig& config, std::string_view op);

}  // namespace varnok::app
