// WebDriver automation of the window (WebKitWebDriver), for tests only. The program takes no
// options, so the switch is the environment: VARNOK_APP_AUTOMATION=1. Without it nothing here
// changes the window.
#pragma once

#include <webkit2/webkit2.h>

namespace varnok::app {

// True when the environment asks for automation.
bool automation_requested();

// When automation is asked for, allows it on `context` and answers every automation session
// with the view that `*view` holds at that time (the one window's view, made later with
// "is-controlled-by-automation" set to the result). Returns whether automation is on.
bool allow_automation(WebKitWebContext* context, WebKitWebView* const* view);

}  // namespace varnok::app
