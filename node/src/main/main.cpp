#include "main/node.h"

// The network layer and the miner are wired into the hooks here once they exist.
int main() {
    varnok::run_node(varnok::NetworkHooks{});
}
