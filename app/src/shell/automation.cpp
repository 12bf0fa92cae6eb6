/*
 * Switches WebDriver control on for a web context when the environment asks for it, and hands the
 * address of the caller's view pointer through two signals, so that the view is looked up when a
 * session asks for one and not when the handlers are connected.
 */
#include "shell/automation.h"

#include <cstdlib>
#include <string_view>

namespace varnok::app {

namespace {

// The session drives the window's own view; no other view is ever made.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view_slot) {
    WebKitWebView* view = *static_cast<WebKitWebView* const*>(view_slot);
    return view && webkit_web_view_is_controlled_by_automation(view) ? view : nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                           gpointer view_slot) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "varnok_app");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view_slot);
}

}  // namespace

bool automation_requested() {
    const char* v = std::getenv("VARNOK_APP_AUTOMATION");
    return v && std::string_view(v) == "1";
}

bool allow_automation(WebKitWebContext* context, WebKitWebView* const* view) {
    if (!automation_requested()) return false;
    webkit_web_context_set_automation_allowed(context, TRUE);
    // GLib stores the address, not the view: the pointer may still be null here, but it has to
    // outlive the signal connections.
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                     const_cast<WebKitWebView**>(view));
    return true;
}

}  // namespace varnok::app
