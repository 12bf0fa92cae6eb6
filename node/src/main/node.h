// The node program: standard streams set up, start-up, then the menu loop for the life of the
// process.
//
//   int main() { varnok::run_node(); }
#pragma once

namespace varnok {

// Standard output line-buffered, SIGPIPE ignored, then start-up and the menu. Never returns:
// the process ends with exit code 0 from the menu, 1 when start-up could not go on, or
// through the fatal path.
[[noreturn]] void run_node();

}  // namespace varnok
