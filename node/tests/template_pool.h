// A pending pool shaped like a busy one, for block-template tests and the mining benchmark:
// many senders with nonce runs that have gaps and repeats, fees that repeat across senders
// (so that equal fee rates are common), transfers of amount 0, public messages to a few
// channels (ownership handed on), private messages of every size, and some items with a
// broken signature or trailing bytes. The same seed gives the same bytes.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "pool/pool.h"
#include "test_keys.h"

namespace varnok::testing {

struct TemplatePool {
    std::vector<PendingItem> tx, pub, priv;
};

inline TemplatePool make_template_pool(uint32_t senders, uint32_t per_sender, uint64_t seed,
                                       uint32_t first_key = 1000) {
    static constexpr Atoms FEES[] = {0, 1, 2, 3, 5, 8, 13, 100, 1000};
    static const char* const CHANNELS[] = {"news", "chat", "c1", "market"};
    std::mt19937_64 rng(seed);
    const Key to = Key::numbered(first_key + senders);
    std::vector<Key> keys;
    for (uint32_t s = 0; s < senders; ++s) keys.push_back(Key::numbered(first_key + s));
    TemplatePool pool;
    for (uint32_t s = 0; s < senders; ++s) {
        const Key& k = keys[s];
        // Most senders run their nonces in the order the template meets them (messages,
        // transfers, private messages) with falling fees; the others mix kinds and fees.
        const bool orderly = rng() % 10 < 7;
        const uint32_t pubs = orderly ? static_cast<uint32_t>(rng() % 5) : 0;
        const uint32_t privs = orderly ? static_cast<uint32_t>(rng() % 4) : 0;
        const Atoms step = 1 + rng() % 3;
        uint64_t next = 1;
        for (uint32_t j = 0; j < per_sender; ++j) {
            uint64_t nonce = 0;
            if (j > 0 && rng() % 50 == 0) {
                nonce = next - 1;  // the last nonce again
            } else {
                if (rng() % 50 == 0) ++next;  // a gap
                nonce = next++;
            }
            Atoms fee = FEES[rng() % std::size(FEES)];
            unsigned kind = static_cast<unsigned>(rng() % 10);
            if (orderly) {
                fee = (per_sender - j) * step;
                kind = j < pubs ? 7 : j + privs >= per_sender ? 9 : 0;
            }
            Bytes raw;
            std::vector<PendingItem>* list = &pool.tx;
            if (kind < 7) {
                const Atoms amount = rng() % 60 == 0 ? 0 : 1 + rng() % 1000;
                raw = transfer_raw(k, to.addr, amount, fee, nonce);
            } else if (kind < 9) {
                // Orderly senders mostly post to a channel of their own.
                const std::string channel = orderly && rng() % 8 != 0
                                                ? "own" + std::to_string(first_key + s)
                                                : CHANNELS[rng() % std::size(CHANNELS)];
                std::string payload(rng() % 200, 'p');
                if (rng() % 10 == 0) payload = "owner:" + h256_to_hex(keys[rng() % senders].addr);
                raw = pub_raw(k, channel, payload, fee, nonce);
                list = &pool.pub;
            } else {
                raw = priv_raw(k, 16 + rng() % (MAX_PRIVMSG_BYTES - 245 - 16 + 1), fee, nonce);
                list = &pool.priv;
            }
            if (rng() % 80 == 0) raw[raw.size() - 1] ^= 0x01;  // the signature's last byte
            if (rng() % 120 == 0) raw.push_back(0);
            list->push_back({0, std::move(raw)});
        }
    }
    return pool;
}

}  // namespace varnok::testing
