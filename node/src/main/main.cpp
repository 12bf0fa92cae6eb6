#include "main/node.h"

int main() {
    varnok::run_node();
}
