// The window shell on GTK 3 and WebKitGTK 4.1: the WindowShell (lib/run.h) that opens the
// application's one window.
//
//   auto shell = make_window_shell();
//   shell->set_invoke_handler(handler);
//   if (auto built = shell->build(context); built) shell->run(on_event);
#pragma once

#include <memory>

#include "lib/run.h"

namespace varnok::app {

std::unique_ptr<WindowShell> make_window_shell();

}  // namespace varnok::app
