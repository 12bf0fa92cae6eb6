// Prints the consensus lock id of this build (used by scripts/update-consensus-lock.sh).
#include <cstdio>

#include "consensus_lock.h"

int main() {
    std::string id = varnok::consensus_lock_id();
    std::printf("%s\n", id.c_str());
    return 0;
}
