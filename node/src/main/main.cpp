#include <cstdio>

#include "main/node.h"

int main(int argc, char**) {
    // Everything is read from standard input and the environment; an argument is a mistake
    // (often a `--help`), answered before any file is made.
    if (argc > 1) {
        std::fputs(
            "varnok takes no command-line options; its settings are environment "
            "variables (VARNOK_*, see the README).\n",
            stderr);
        return 2;
    }
    varnok::run_node();
}
