#include "main/node.h"

#include <signal.h>

#include <cstdio>

#include "main/menu.h"
#include "main/mode.h"
#include "main/startup.h"

namespace varnok {

void run_node() {
    // The desktop application reads standard output through a pipe, line by line.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    ::signal(SIGPIPE, SIG_IGN);
    Console& c = process_console();
    auto node = run_startup(c);
    // A start that could not go on has written why on standard error.
    if (!node) exit_process(1);
    run_menu(c, *node);
}

}  // namespace varnok
