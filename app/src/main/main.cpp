// varnok_app: the desktop window. Takes no command-line options.
#include "lib/run.h"

int main() {
    varnok::app::run();
}
