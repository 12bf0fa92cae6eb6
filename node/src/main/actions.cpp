/*
 * Runs three console dialogues: posting a message to a channel, listing a channel's recent
 * messages and sending coins. The two sending dialogues take one path: answers are read and
 * checked, the confirmed balance is compared with the cost, the wallet is unlocked, the item is
 * signed, and its encoded bytes go to the stored pool and then to the network. A failed step
 * prints its reason and returns, so nothing is signed before the checks pass or relayed before it
 * is stored. Reading needs no wallet and walks the main chain down from the tip.
 */
#include "main/actions.h"

#include <algorithm>

#include "chain/queries.h"
#include "main/views.h"
#include "pool/pool.h"
#include "sig.h"
#include "util/parse.h"
#include "wallet/wallet.h"
#include "wire.h"

namespace varnok {

namespace {

// One answer line without its line end (carriage returns and line feeds at the end only);
// a failed read or a line that is not UTF-8 gives "".
std::string read_text_line(Console& c, std::string_view prompt) {
    say(c, prompt);
    flush_out(c);
    auto line = c.io.in.read_line();
    if (!line || !is_utf8(as_bytes(*line))) return "";
    std::string text = std::move(*line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The unlocked copy of the wallet for one signing action, or nullopt after printing why.
std::optional<Wallet> unlock_for(Console& c, NodeContext& node, std::string_view purpose) {
    // The caller owns the returned copy and must pass it to wipe_secrets once the signature is
    // made.
    auto unlocked = confirm_wallet_password(c.io, node.wallet, std::string(WALLET_FILE), purpose);
    if (!unlocked) {
        sayln(c, unlocked.error());
        return std::nullopt;
    }
    return std::move(*unlocked);
}

// The user's own item admitted and stored synced, so that it outlives a kill right after the
// console reports it queued. One the pool took but could not store leaves the pool again.
PoolResult queue_own_item(Storage& store, PoolKind kind, ByteView raw) {
    auto r = add_pending(store, kind, raw);
    if (!r) return std::unexpected(r.error());
    if (auto stored = mempool_persist(store); !stored) {
        // Only a fresh entry is taken back. With another admission result this call did not add
        // the item, so evicting it could drop an entry the pool held before.
        if (*r == Admission::Added) (void)mempool_evict(store, kind, raw);
        return stored;
    }
    return {};
}

void print_fee_shortfall(Console& c, Atoms available, Atoms fee) {
    sayln(c, fmt("Not enough confirmed balance to pay this fee. Available confirmed: {} VRNK, "
                 "required fee: {} VRNK. Lower the fee or wait for confirmations.",
                 format_amount(available), format_amount(fee)));
}

// Item 7's estimate of when locked rewards cover the shortfall.
void print_locked_estimate(Console& c, Chain& chain, const H256& addr, Atoms total,
                           Atoms available) {
    uint64_t tip = chain.tip_meta().height;
    auto rewards = list_pending_rewards(chain.store(), addr);
    if (rewards.empty()) return;
    std::stable_sort(rewards.begin(), rewards.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The amounts are unsigned, so total must exceed available or this wraps to a huge number;
    // item_send_coins calls here only after that comparison.
    Atoms shortfall = total - available;
    Atoms sum = 0;
    // Adds up the rewards in order of maturity until they cover the shortfall. With tip 100,
    // shortfall 5 and rewards of 3 at height 110 and 4 at height 120, the sum goes to 3, then 7,
    // and the answer is 120 - 100 = 20 blocks.
    for (const auto& [maturity, amount] : rewards) {
        sum = add_saturating(sum, amount);
        if (sum >= shortfall) {
            sayln(c, fmt("Locked (mining): {} VRNK.", format_amount(shortfall)));
            // A maturity at or below the tip would wrap in the unsigned subtraction, so it counts
            // as 0 blocks.
            sayln(c, fmt("In about {} block(s), there should be enough funds to send.",
                         maturity > tip ? maturity - tip : 0));
            return;
        }
    }
    if (sum != 0) {
        sayln(c, fmt("There are also locked rewards (mining): {} VRNK, but even with them it may "
                     "still be insufficient.",
                     format_amount(sum)));
    }
}

}  // namespace

void item_write_channel(Console& c, NodeContext& node) {
    std::string name = prompt_line(c, console_text::CHANNEL_NAME_PROMPT);
    if (!valid_channel_name(name)) {
        sayln(c, "Invalid channel name. Only [a-z0-9], length 1..32, is allowed.");
        return;
    }
    // Read without prompt_line, whose trimming would remove blanks the user typed at either end.
    // An empty result stands for a blank line, a failed read and text that is not UTF-8 alike.
    std::string text = read_text_line(c, console_text::MESSAGE_TEXT_PROMPT);
    if (text.empty()) {
        sayln(c, "Message is empty \u2014 canceled.");
        return;
    }
    // The limit counts bytes of UTF-8, so 1024 ASCII letters fit but only 512 two-byte ones.
    if (text.size() > MESSAGE_TEXT_LIMIT) {
        sayln(c,
              fmt("Message too long: {} bytes. Limit: {} bytes.", text.size(), MESSAGE_TEXT_LIMIT));
        return;
    }
    // parse_amount turns an empty answer into 0, so pressing Enter means no fee.
    auto fee = parse_amount(prompt_line(c, console_text::CHANNEL_FEE_PROMPT));
    if (!fee) {
        sayln(c, "Invalid fee.");
        return;
    }
    Chain& chain = *node.chain;
    TipSummary s = chain_tip_summary(chain, node.address);
    if (s.available < *fee) {
        print_fee_shortfall(c, s.available, *fee);
        if (s.pending != 0) {
            sayln(c, fmt("Pending confirmation (1..{}/{} conf): {} VRNK (at least {} more blocks).",
                         SAFE_CONFIRMATIONS - 1, SAFE_CONFIRMATIONS, format_amount(s.pending),
                         s.pending_blocks));
        }
        return;
    }
    auto unlocked = unlock_for(c, node, "sign and send this message");
    if (!unlocked) return;
    PlainMsg msg;
    msg.sender = node.address;
    msg.channel.assign(name.begin(), name.end());
    msg.payload.assign(text.begin(), text.end());
    msg.fee = *fee;
    // Transfers take their nonce from the same lookup, so both kinds of item draw on one sequence
    // per sender. A lookup of 7 gives 8 here.
    msg.nonce = nonce_or_zero(chain.store(), node.address) + 1;
    {
        // Every field is set before this point, since a signature covers the content as it stands
        // when made. The inner scope ends the key's life before the wallet copy is wiped.
        SigningKey key = signing_key_from_wallet(*unlocked);
        sign(msg, key.seed());
    }
    // Wiping comes before queueing, so the early return on a rejected item leaves no unlocked copy
    // behind.
    wipe_secrets(*unlocked);
    Bytes raw;
    enc_v1(msg, raw);
    // Relaying waits for this to succeed, so peers are not sent an item that this node refused or
    // could not store.
    if (auto r = queue_own_item(chain.store(), PoolKind::Pub, raw); !r) {
        errln(c, "[cli] pubmsg rejected: " + r.error());
        return;
    }
    node.net->broadcast_pub(raw);
    sayln(c, fmt("OK. Message in channel '{}' was queued (fee = {}).", name, format_amount(*fee)));
}

void item_read_channel(Console& c, Chain& chain) {
    std::string name = prompt_line(c, console_text::READ_CHANNEL_NAME_PROMPT);
    uint64_t count =
        parse_decimal_u64(prompt_line(c, console_text::READ_CHANNEL_COUNT_PROMPT)).value_or(20);
    Storage& store = chain.store();
    uint64_t tip = chain.tip_meta().height;
    struct Row {
        uint64_t h;
        std::string time;
        std::string from;
        std::string text;
    };
    std::vector<Row> rows;
    // Goes down from the tip so that the newest messages are found first and the scan can stop
    // early. The test for height 0 sits at the end of the body because decrementing an unsigned 0
    // would wrap around.
    for (uint64_t h = tip;; --h) {
        // A height without a main-chain hash ends the scan, whereas a hash whose block is not
        // found is just passed over.
        auto hash = store.get_main_hash_at_or_absent(h);
        if (!hash) break;
        if (auto block = store.get_block_by_hash_or_absent(*hash)) {
            std::string time = format_utc_time(static_cast<int64_t>(block->header.timestamp));
            bool full = false;
            // Messages within a block are taken last to first, matching the downward walk, so that
            // the rows run from newest to oldest.
            for (auto it = block->msgs.rbegin(); it != block->msgs.rend() && !full; ++it) {
                auto m = dec_whole_v1<PlainMsg>(*it);
                if (!m || std::string_view(reinterpret_cast<const char*>(m->channel.data()),
                                           m->channel.size()) != name) {
                    continue;
                }
                rows.push_back({block->header.height, time, h256_to_hex(m->sender),
                                utf8_or(m->payload, "[binary]")});
                full = rows.size() >= count;
            }
            if (full) break;
        }
        if (h == 0) break;
    }
    emit_machine_block(c, console_text::KIND_CHANNEL_BEGIN,
                       {{console_text::FIELD_NAME_HEX, hex_of_text(name)},
                        {console_text::FIELD_TIP, std::to_string(tip)}});
    if (rows.empty()) {
        sayln(c, fmt("No messages found in channel '{}'.", human_text(name)));
    } else {
        sayln(c, fmt("Latest messages in channel '{}':", human_text(name)));
        // Turns the collected order round. For a count of 2 with A in block 5 and B, C in block 7,
        // the rows hold C, B and the screen shows B, C.
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
            emit_machine_block(c, console_text::KIND_CHANNEL_ROW,
                               {{console_text::FIELD_H, std::to_string(it->h)},
                                {console_text::FIELD_FROM, it->from},
                                {console_text::FIELD_TIME_HEX, hex_of_text(it->time)},
                                {console_text::FIELD_TEXT_HEX, hex_of_text(it->text)}});
            sayln(c, fmt("[h={}] [{}] {}: {}", it->h, it->time, it->from, human_text(it->text)));
        }
    }
    emit_machine_block(c, console_text::KIND_CHANNEL_END);
    sayln(c, "=== END CHANNEL ===");
}

void item_send_coins(Console& c, NodeContext& node) {
    std::string to_text = prompt_line(c, console_text::RECIPIENT_PROMPT);
    // Demands exactly 64 characters, so a 0x prefix is refused here, unlike in parse_hex32.
    auto to = to_text.size() == 64 ? h256_from_hex(to_text) : std::nullopt;
    if (!to) {
        sayln(c, "Invalid hex.");
        return;
    }
    auto amount = parse_amount(prompt_line(c, console_text::AMOUNT_PROMPT));
    if (!amount) {
        sayln(c, "Invalid amount.");
        return;
    }
    auto fee = parse_amount(prompt_line(c, console_text::FEE_PROMPT));
    if (!fee) {
        sayln(c, "Invalid fee.");
        return;
    }
    Chain& chain = *node.chain;
    // Saturates because a wrapped sum would be small and could pass the balance test below.
    Atoms total = add_saturating(*amount, *fee);
    TipSummary s = chain_tip_summary(chain, node.address);
    // The fee is tested alone first, so a balance too small even for that gets its own message.
    // Past this test the fee is covered and a shortfall comes from the amount.
    if (s.available < *fee) {
        print_fee_shortfall(c, s.available, *fee);
        if (s.pending != 0) {
            sayln(c, fmt("Pending confirmation: {} VRNK (at least {} more blocks).",
                         format_amount(s.pending), s.pending_blocks));
        }
        return;
    }
    if (s.available < total) {
        sayln(c, fmt("Not enough confirmed balance for this operation. Required amount + fee: {} "
                     "VRNK, available confirmed: {} VRNK. Lower the amount or fee, or wait for "
                     "confirmations.",
                     format_amount(total), format_amount(s.available)));
        if (s.pending != 0) {
            sayln(c, fmt("Currently pending confirmation: {} VRNK (will become safe in at least "
                         "{} blocks).",
                         format_amount(s.pending), s.pending_blocks));
        }
        print_locked_estimate(c, chain, node.address, total, s.available);
        return;
    }
    auto unlocked = unlock_for(c, node, "sign and send this transfer");
    if (!unlocked) return;
    TransferTx tx;
    tx.from = node.address;
    tx.to = *to;
    tx.amount = *amount;
    tx.fee = *fee;
    tx.nonce = nonce_or_zero(chain.store(), node.address) + 1;
    {
        SigningKey key = signing_key_from_wallet(*unlocked);
        sign(tx, key.seed());
    }
    wipe_secrets(*unlocked);
    Bytes raw;
    enc_v1(tx, raw);
    if (auto r = queue_own_item(chain.store(), PoolKind::Tx, raw); !r) {
        errln(c, "[cli] tx rejected: " + r.error());
        return;
    }
    node.net->broadcast_tx(raw);
    sayln(c, "OK. Transaction was queued. Mine a block for it to go through.");
}

}  // namespace varnok
