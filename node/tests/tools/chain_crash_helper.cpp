// Crash-test helper: applies a seeded script of blocks to a chain database and can kill itself
// with SIGKILL at a chosen point of a chosen block application.
//
//   chain_crash_helper gen SEED SCRIPT        writes the script with the reference digests and
//                                             prints the first step of each kind of block
//   chain_crash_helper run DB SCRIPT [STEP POINT]
//
// `run` opens the chain, runs start-up maintenance, checks that no journal marker is left,
// that the main-chain index and best tip are consistent, and that the state equals the
// reference after the k blocks the database holds; it prints "resumed k", applies the rest of
// the script and checks the final digest ("final ok"). With STEP and POINT it sends itself
// SIGKILL at that ApplyPoint of the application of script step STEP.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/maintenance.h"
#include "chain_test_support.h"
#include "pool/pool.h"

using namespace varnok;
using namespace varnok::testing;

namespace {

struct Script {
    std::vector<Block> blocks;
    std::vector<std::string> digests;  // digests[k]: after k blocks; digests[0] at genesis
    // First script step of each kind of block application, by name.
    std::map<std::string, size_t> first_of_kind;
};

std::string current_digest(Chain& c) {
    return digest_text(digests(c.store(), all_cfs()));
}

Script generate(uint32_t seed) {
    TempDir dir("crashgen");
    auto chain = Chain::open(dir.path(), test_hooks());
    Script s;
    s.digests.push_back(current_digest(*chain));
    std::mt19937 rng(seed);
    const Key miner = Key::numbered(1), alice = Key::numbered(2), bob = Key::numbered(3),
              carol = Key::numbered(4);
    const Key* people[] = {&alice, &bob, &carol};

    auto push = [&](Block b) {
        Storage& st = chain->store();
        const H256 tip_before = chain->tip_hash();
        std::vector<std::string> kinds;
        if (b.txs.size() > 1) kinds.push_back("transfer");
        for (const Bytes& m : b.msgs) {
            const Bytes ch = decode_item<PlainMsg>(m).channel;
            if (!stored_owner(st, std::string(ch.begin(), ch.end()))) kinds.push_back("claim");
        }
        if (!b.priv_msgs.empty()) kinds.push_back("private");
        if (auto q = st.state_get(StateKey::rewards_by_height(b.header.height)); q && *q)
            kinds.push_back("matured");
        auto r = apply_received_block(*chain, b);
        if (!r) {
            std::cerr << "script block refused: " << r.error() << "\n";
            std::exit(2);
        }
        if (chain->tip_hash() == tip_before) kinds.push_back("side");
        if (chain->tip_hash() == b.header.hash() && b.header.prev_hash != tip_before)
            kinds.push_back("reorg");
        for (const std::string& k : kinds) s.first_of_kind.try_emplace(k, s.blocks.size());
        s.blocks.push_back(std::move(b));
        s.digests.push_back(current_digest(*chain));
    };
    auto on_tip = [&](Body body, const H256& m, uint64_t salt = 0) {
        return child_block(*chain, chain->tip_hash(), m, std::move(body), salt);
    };

    // Alice's first reward, then enough blocks for it (and some of the miner's) to mature.
    push(on_tip({}, alice.addr));
    for (int i = 0; i < 100; ++i) push(on_tip({}, i % 3 == 0 ? bob.addr : miner.addr));

    // Busy blocks: transfers among the three, channel posts and claims, private messages.
    const char* channels[] = {"alpha", "beta", "gamma"};
    auto busy = [&](uint64_t salt) {
        Body body;
        std::map<H256, uint64_t> next;
        for (const Key* p : people) next[p->addr] = stored_nonce(chain->store(), p->addr) + 1;
        std::map<H256, Atoms> spend;
        // Public messages first in a sender's nonce order, then transfers, then private ones.
        for (const Key* p : people) {
            const char* ch = channels[rng() % 3];
            auto owner = stored_owner(chain->store(), ch);
            if ((owner && *owner == p->addr) || (!owner && rng() % 2 == 0)) {
                bool claimed = false;
                for (const Bytes& m : body.msgs)
                    if (decode_item<PlainMsg>(m).channel == Bytes(ch, ch + std::strlen(ch)))
                        claimed = true;
                if (claimed) continue;
                body.msgs.push_back(pub_raw(*p, ch, "post", 0, next[p->addr]++));
            }
        }
        for (int i = 0; i < 3; ++i) {
            const Key* from = people[rng() % 3];
            const Key* to = people[rng() % 3];
            Atoms bal = stored_balance(chain->store(), from->addr);
            Atoms amount = 1 + rng() % 1000;
            Atoms fee = rng() % 5;
            if (bal < spend[from->addr] + amount + fee) continue;
            spend[from->addr] += amount + fee;
            body.txs.push_back(transfer_raw(*from, to->addr, amount, fee, next[from->addr]++));
        }
        if (stored_balance(chain->store(), alice.addr) > spend[alice.addr] + 2)
            body.privs.push_back(priv_raw(alice, 40, 2, next[alice.addr]++));
        return on_tip(std::move(body), people[rng() % 3]->addr, salt);
    };
    for (int i = 0; i < 14; ++i) push(busy(0));

    // A heavier side branch from seven blocks below the tip, applied block by block; the last
    // one moves the main chain over.
    const uint64_t fork_h = chain->tip_height() - 7;
    H256 parent = *chain->store().get_main_hash_at_or_absent(fork_h);
    for (int i = 0; i < 8; ++i) {
        // Its blocks pay other miners, so the reorganisation changes rewards as well.
        Block b = child_block(*chain, parent, carol.addr, {}, 9);
        parent = b.header.hash();
        push(std::move(b));
    }
    if (chain->tip_hash() != parent) {
        std::cerr << "the side branch did not take over the main chain\n";
        std::exit(2);
    }
    for (int i = 0; i < 4; ++i) push(busy(1));
    return s;
}

void write_script(const Script& s, const std::string& path) {
    std::ofstream out(path);
    out << s.digests[0] << "\n";
    for (size_t i = 0; i < s.blocks.size(); ++i)
        out << to_hex(encode_block(s.blocks[i])) << " " << s.digests[i + 1] << "\n";
}

Script read_script(const std::string& path) {
    std::ifstream in(path);
    Script s;
    std::string line;
    std::getline(in, line);
    s.digests.push_back(line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string hex, digest;
        ls >> hex >> digest;
        s.blocks.push_back(*decode_block(*from_hex(hex)));
        s.digests.push_back(digest);
    }
    return s;
}

int fail(const std::string& why) {
    std::cout << "FAIL " << why << std::endl;
    return 1;
}

// Every height up to last_height is a main-chain block linked to the one below, and the best
// tip names the top one.
std::string index_problem(Storage& st) {
    auto last = st.last_height_or_absent();
    if (!last) return "no last_height";
    std::optional<H256> below;
    for (uint64_t h = 0; h <= *last; ++h) {
        auto hash = st.get_main_hash_at_or_absent(h);
        if (!hash) return "main_index gap at " + std::to_string(h);
        auto meta = st.get_meta_or_absent(*hash);
        auto block = st.get_block_by_hash_or_absent(*hash);
        if (!meta || !block || meta->height != h || block->header.hash() != *hash)
            return "bad main block at " + std::to_string(h);
        if (below && (meta->prev != *below || block->header.prev_hash != *below))
            return "broken link at " + std::to_string(h);
        below = hash;
    }
    if (st.get_best_tip_or_absent() != below) return "best tip is not the top of main_index";
    if (st.get_main_hash_at_or_absent(*last + 1)) return "main_index entry above last_height";
    return "";
}

int run(const std::string& db, const std::string& script_path, int kill_step, int kill_point) {
    Script s = read_script(script_path);
    int current_step = -1;
    ChainHooks hooks = test_hooks();
    // A pause at every point spreads a soak's random kills over all phases of an application.
    const char* slow = std::getenv("VARNOK_CRASH_SLOW_US");
    const int pause_us = slow ? std::atoi(slow) : 0;
    hooks.apply_probe = [&](int point) {
        if (current_step == kill_step && point == kill_point) ::raise(SIGKILL);
        if (pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    };
    auto chain = Chain::open(db, hooks);
    if (auto r = run_startup_maintenance(*chain); !r) return fail("maintenance: " + r.error());
    Storage& st = chain->store();
    if (has_marker(st)) return fail("journal marker left after maintenance");
    if (auto p = index_problem(st); !p.empty()) return fail(p);

    size_t k = 0;
    while (k < s.blocks.size() && st.get_meta_or_absent(s.blocks[k].header.hash())) ++k;
    if (current_digest(*chain) != s.digests[k])
        return fail("state differs from the reference after " + std::to_string(k) + " blocks");
    std::cout << "resumed " << k << std::endl;

    for (size_t i = k; i < s.blocks.size(); ++i) {
        current_step = static_cast<int>(i);
        // Where a kill lands: the driver checks it reached the step it aimed at.
        std::cout << "step " << i << std::endl;
        if (auto r = apply_received_block(*chain, s.blocks[i]); !r)
            return fail("step " + std::to_string(i) + ": " + r.error());
    }
    if (current_digest(*chain) != s.digests.back()) return fail("final digest differs");
    std::cout << "final ok " << s.blocks.size() << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "gen") {
        Script s = generate(static_cast<uint32_t>(std::stoul(args[1])));
        write_script(s, args[2]);
        std::cout << "steps " << s.blocks.size() << std::endl;
        for (const auto& [kind, step] : s.first_of_kind)
            std::cout << "kind " << kind << " " << step << std::endl;
        return 0;
    }
    if ((args.size() == 3 || args.size() == 5) && args[0] == "run") {
        int step = args.size() == 5 ? std::stoi(args[3]) : -1;
        int point = args.size() == 5 ? std::stoi(args[4]) : -1;
        return run(args[1], args[2], step, point);
    }
    std::cerr << "usage: chain_crash_helper gen SEED SCRIPT | run DB SCRIPT [STEP POINT]\n";
    return 2;
}
