// Sync benchmark node: a chain with proof of work bypassed, on the network at 127.0.0.1.
//
//   sync_bench_node DIR serve N PORT   builds N coinbase-only blocks (unless the chain already
//                                      holds them), listens on PORT, prints "ready" and runs
//                                      until killed
//   sync_bench_node DIR fetch PORT N   starts the outbound side bootstrapped with
//                                      localhost:PORT and prints "synced SECONDS" once its tip
//                                      reaches N; exits 3 after VARNOK_SYNC_BENCH_WAIT_SECS
//                                      (default 120) without getting there
//
// Short network timers and the log folder (DIR) are set here unless the caller set them.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "chain_test_support.h"
#include "log/log.h"
#include "p2p/commands.h"
#include "p2p/start.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

int usage() {
    std::cerr << "usage: sync_bench_node DIR serve N PORT | sync_bench_node DIR fetch PORT N\n";
    return 2;
}

void set_default_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 0);
}

void build_blocks(Chain& chain, uint64_t n) {
    const H256 miner = Key::numbered(1).addr;
    while (chain.tip_height() < n) {
        Block b = child_block(chain, chain.tip_hash(), miner);
        if (auto r = apply_received_block(chain, std::move(b)); !r) {
            std::cerr << "block refused: " << r.error() << "\n";
            std::exit(2);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return usage();
    const std::string dir = argv[1], mode = argv[2];
    const uint64_t a = std::strtoull(argv[3], nullptr, 10);
    const uint64_t b = std::strtoull(argv[4], nullptr, 10);
    if (mode != "serve" && mode != "fetch") return usage();
    const uint64_t n = mode == "serve" ? a : b;
    const uint64_t port = mode == "serve" ? b : a;
    if (port == 0 || port > 65535) return usage();

    std::filesystem::create_directories(dir);
    if (chdir(dir.c_str()) != 0) return usage();
    set_default_env("VARNOK_LOG_DIR", ".");
    set_default_env("VARNOK_UPNP", "0");
    // The fetcher never listens; its own address must differ from the one it dials.
    const uint64_t self_port = mode == "serve" ? port : port + 1;
    set_default_env("VARNOK_SELF_ADDR", "localhost:" + std::to_string(self_port));
    set_default_env("VARNOK_PEERS_RELOAD_SECS", "1");
    set_default_env("VARNOK_MAX_INBOUND_PER_IP", "16");
    install_logger();

    auto chain = Chain::open("db", test_hooks());
    if (mode == "serve") {
        build_blocks(*chain, n);
        p2p_start(chain, "127.0.0.1:" + std::to_string(port));
        std::cout << "ready" << std::endl;
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }

    const char* wait_env = std::getenv("VARNOK_SYNC_BENCH_WAIT_SECS");
    const auto wait = std::chrono::seconds(wait_env ? std::strtoull(wait_env, nullptr, 10) : 120);
    const auto start = std::chrono::steady_clock::now();
    // Filed before the outbound thread starts, so that its first cycle already dials it.
    // Loopback numbers count as this node's own address; the name does not.
    add_bootstrap_peers("localhost:" + std::to_string(port));
    start_outbound_manager(chain);
    while (chain->tip_height() < n) {
        if (std::chrono::steady_clock::now() - start > wait) {
            std::cout << "timeout at " << chain->tip_height() << std::endl;
            std::_Exit(3);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("synced %.6f\n", took.count());
    std::fflush(stdout);
    // The network threads are never joined.
    std::_Exit(0);
}
