// Mines the end-to-end fixture chain with the real proof of work on every core:
//
//   fixture_miner OUT_DIR [THREADS]
//
// Branch "a" has four blocks from genesis, branch "b" two; block a2 carries a fee-0 post in
// channel FIXTURE_CHANNEL signed by the wallet of FIXTURE_PHRASE. Each block is written as
// OUT_DIR/<branch><height>.blk holding the body of a Block message without its tag byte (the
// bytes a peer sends after tag 3), and OUT_DIR/hashes.txt lists "<branch><height> <hash>".
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "chain/apply.h"
#include "chain/chain.h"
#include "miner/solo.h"
#include "miner/template.h"
#include "p2p/frames/msg.h"
#include "pool/pool.h"
#include "sig.h"
#include "wallet/record.h"
#include "wire.h"

using namespace varnok;

namespace {

constexpr std::string_view FIXTURE_PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
    "about";
constexpr std::string_view FIXTURE_CHANNEL = "fixture";
constexpr std::string_view FIXTURE_TEXT = "hello from the fixture chain";

// std::exit skips the destructors of the callers' locals, so a failed run leaves its db_ folder
// behind; mine_branch deletes such a folder before it opens the chain.
[[noreturn]] void die(const std::string& text) {
    std::cerr << "fixture_miner: " << text << "\n";
    std::exit(1);
}

// Returns the encoded message, which mine_branch hands to the pool and later compares byte for
// byte with the mined block. The nonce comes from this chain's own store, so the post has to be
// built at the height where it is mined.
Bytes fixture_post(Chain& chain) {
    auto keys = derive_sign_keypair(FIXTURE_PHRASE);
    if (!keys) die(keys.error());
    PlainMsg m;
    m.sender = addr_from_pubkey(keys->pub);
    m.channel.assign(FIXTURE_CHANNEL.begin(), FIXTURE_CHANNEL.end());
    m.payload.assign(FIXTURE_TEXT.begin(), FIXTURE_TEXT.end());
    m.fee = 0;
    m.from_pubkey = keys->pub;
    m.nonce = mempool_next_nonce(chain.store(), m.sender);
    // Signing waits until the fields above are filled in and comes before encoding, so that the
    // wire bytes carry the signature.
    sign(m, keys->secret);
    Bytes raw;
    enc_v1(m, raw);
    return raw;
}

// Mines heights 1 to `blocks` on a fresh database. Heights start at 1, so a `post_at` of 0 matches
// none and gives a branch without a post.
void mine_branch(const std::filesystem::path& out, char branch, uint64_t blocks, uint64_t post_at,
                 uint64_t threads, std::ofstream& hashes) {
    auto db = out / (std::string("db_") + branch);
    // A database left by an earlier run would already hold blocks, and mining would not start from
    // genesis.
    std::filesystem::remove_all(db);
    auto chain = Chain::open(db.string());
    // The branch letter is part of the hashed text, so the two branches pay different addresses
    // and their blocks differ from height 1 on.
    H256 miner = sha256d(as_bytes(std::string("fixture miner ") + branch));
    for (uint64_t h = 1; h <= blocks; ++h) {
        Bytes post;
        if (h == post_at) {
            post = fixture_post(*chain);
            if (auto r = add_pending(chain->store(), PoolKind::Pub, post); !r)
                die("post: " + r.error());
        }
        auto stop = make_flag();
        auto rate = make_counter();
        std::cerr << "mining " << branch << h << " on " << threads << " threads\n";
        auto block =
            mine_until_found(*chain, miner, threads, SOLO_JOB_SECS, SOLO_TRIES_CAP, stop, rate);
        if (!block) die("mining stopped");
        // A post that the pool accepted could still be absent from the template, so the block must
        // hold exactly this one message. Heights without a post skip the check.
        if (!post.empty() && (block->msgs.size() != 1 || block->msgs[0] != post))
            die("the post is not in the block");
        // The block joins the chain before the next round, which then mines on top of it.
        if (auto r = apply_mined_block(*chain, *block); !r) die("apply: " + r.error());
        auto frame = encode_frame(NetMsg(msg::Block{*block}));
        if (!frame) die(frame.error().text);
        std::string name = std::string(1, branch) + std::to_string(h);
        std::ofstream f(out / (name + ".blk"), std::ios::binary);
        // Leaves out the first five bytes of the frame, the last of them the tag: a frame of 105
        // bytes gives a file of 100.
        f.write(reinterpret_cast<const char*>(frame->data() + 5),
                static_cast<std::streamsize>(frame->size() - 5));
        if (!f) die("cannot write " + name);
        hashes << name << " " << h256_to_hex(block->header.hash()) << "\n";
        std::cerr << name << " " << h256_to_hex(block->header.hash()) << "\n";
    }
    // The chain is let go before its folder is deleted.
    chain.reset();
    std::filesystem::remove_all(db);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || sodium_init() < 0) {
        std::cerr << "usage: fixture_miner OUT_DIR [THREADS]\n";
        return 2;
    }
    std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one thread.
    uint64_t threads = argc == 3 ? std::strtoull(argv[2], nullptr, 10)
                                 : std::max(1u, std::thread::hardware_concurrency());
    std::ofstream hashes(out / "hashes.txt");
    mine_branch(out, 'a', 4, 2, threads, hashes);
    mine_branch(out, 'b', 2, 0, threads, hashes);
    return hashes ? 0 : 1;
}
