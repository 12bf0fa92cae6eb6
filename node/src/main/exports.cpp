/*
 * Turns main-chain blocks into JSON text and saves it to a file the user names. One dialogue
 * exports the transfers sent by an address, the other a range of blocks; both collect their
 * records in memory, dump them and hand the text to write_export through write_and_report.
 * write_export refuses targets that would overwrite the wallet or the chain database. The JSON
 * builders can also be called without the dialogues, through sent_transfers_json and blocks_json.
 */
#include "main/exports.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "canonical.h"
#include "chain/chain.h"
#include "main/startup.h"
#include "util/parse.h"
#include "util/whole_file.h"
#include "wire.h"

namespace varnok {

namespace {

// std::map keeps object members in byte order of their keys.
using Json = nlohmann::json;

// Amounts are 128 bits wide and this library's integers hold 64, so they are written as decimal
// strings.
Json atoms(Atoms a) {
    return u128_to_string(a);
}

// Bytes that are not valid UTF-8 become the replacement character, where the library's default
// would throw. Other non-ASCII text is written unescaped.
std::string dump(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json transfer_object(const TransferTx& t) {
    return Json{{"amount_atoms", atoms(t.amount)},
                {"amount_vnrk", format_amount(t.amount)},
                {"fee_atoms", atoms(t.fee)},
                {"fee_vnrk", format_amount(t.fee)},
                {"from", h256_to_hex(t.from)},
                {"id", h256_to_hex(id_v1(t))},
                {"nonce", t.nonce},
                {"to", h256_to_hex(t.to)}};
}

Json block_object(const Block& b) {
    const Header& hd = b.header;
    // Stays null when the block has no transactions or the first one does not decode as a
    // coinbase.
    Json coinbase = nullptr;
    if (!b.txs.empty()) {
        if (auto cb = dec_whole_v1<CoinbaseTx>(b.txs[0])) {
            coinbase = Json{{"fees_atoms", atoms(cb->fees)},
                            {"fees_vnrk", format_amount(cb->fees)},
                            {"height", cb->height},
                            {"miner", h256_to_hex(cb->miner)},
                            {"reward_atoms", atoms(cb->reward)},
                            {"reward_vnrk", format_amount(cb->reward)}};
        }
    }
    Json txs = Json::array();
    // Index 0 is the coinbase's place, handled above. Entries that do not decode are left out,
    // here and in the two message lists, so an array can be shorter than the block's own list.
    for (size_t i = 1; i < b.txs.size(); ++i) {
        if (auto t = dec_whole_v1<TransferTx>(b.txs[i])) txs.push_back(transfer_object(*t));
    }
    Json pubs = Json::array();
    for (const Bytes& raw : b.msgs) {
        auto m = dec_whole_v1<PlainMsg>(raw);
        if (!m) continue;
        // The text forms fall back to [binary] for bytes that are not UTF-8, so the hex forms
        // beside them are what keeps the exact content.
        pubs.push_back(Json{{"channel", utf8_or(m->channel, "[binary]")},
                            {"channel_raw", to_hex(m->channel)},
                            {"fee_atoms", atoms(m->fee)},
                            {"fee_vnrk", format_amount(m->fee)},
                            {"id", h256_to_hex(id_v1(*m))},
                            {"nonce", m->nonce},
                            {"payload", utf8_or(m->payload, "[binary]")},
                            {"payload_raw", to_hex(m->payload)},
                            {"sender", h256_to_hex(m->sender)}});
    }
    Json privs = Json::array();
    for (const Bytes& raw : b.priv_msgs) {
        auto m = dec_whole_v1<PrivMsg>(raw);
        if (!m) continue;
        // raw_len is the length of the whole encoded item, with its addresses, keys and fee, and
        // not of a text inside it.
        privs.push_back(Json{{"fee_atoms", atoms(m->fee)},
                             {"fee_vnrk", format_amount(m->fee)},
                             {"from_addr", h256_to_hex(m->from_addr)},
                             {"from_enc_pub", hex32(m->from_enc_pub)},
                             {"id", h256_to_hex(id_v1(*m))},
                             {"nonce", m->nonce},
                             {"raw_len", raw.size()},
                             {"to_enc_pub", hex32(m->to_enc_pub)}});
    }
    return Json{{"coinbase", coinbase},
                {"extra", hex32(hd.extra)},
                {"hash", h256_to_hex(hd.hash())},
                {"height", hd.height},
                {"merkle_priv", h256_to_hex(hd.merkle_priv)},
                {"merkle_pub", h256_to_hex(hd.merkle_pub)},
                {"merkle_tx", h256_to_hex(hd.merkle_tx)},
                {"miner", h256_to_hex(hd.miner)},
                {"nonce", hd.nonce},
                {"prev_hash", h256_to_hex(hd.prev_hash)},
                {"priv_msgs", privs},
                {"pub_msgs", pubs},
                {"target", h256_to_hex(hd.target)},
                {"timestamp", hd.timestamp},
                {"timestamp_iso", format_utc_time(static_cast<int64_t>(hd.timestamp))},
                {"txs", txs},
                {"version", hd.version}};
}

bool is_hex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char ch) {
               return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') ||
                      (ch >= 'A' && ch <= 'F');
           });
}

// The path made absolute with its existing part resolved (links followed).
std::filesystem::path resolved(const std::filesystem::path& p) {
    std::error_code ec;
    // weakly_canonical accepts a path whose last parts do not exist yet, as with a new export
    // file. If it fails, the fallback tidies the path by its text alone and follows no links.
    auto r = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
    return ec ? std::filesystem::absolute(p, ec).lexically_normal() : r;
}

bool inside(const std::filesystem::path& p, const std::filesystem::path& dir) {
    // Compares names alone, so both paths must already be resolved. Against /a/db, the path
    // /a/db/x gives x and is inside, while /a/y gives ../y and is not. An empty result means no
    // relative path could be formed.
    auto rel = p.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

void write_and_report(Console& c, const std::string& file, const std::string& text,
                      const std::string& done) {
    if (auto ok = write_export(file, text); !ok) {
        std::string_view e = ok.error();
        constexpr std::string_view WRITE = "write temp file failed: ";
        // The prefixes here must match the error texts of the file writer. One that matches none,
        // such as the refusal from write_export, is printed whole by the other branch.
        if (e.starts_with(WRITE)) {
            sayln(c, "JSON write error: " + std::string(e.substr(WRITE.size())));
        } else {
            // The file is not in place when its temporary could not be made or renamed.
            for (std::string_view step :
                 {"create temp file failed: ", "rename temp file failed: "}) {
                if (e.starts_with(step)) e.remove_prefix(step.size());
            }
            sayln(c, fmt("File creation error {}: {}", human_text(file), e));
        }
        return;
    }
    say(c, done);
}

}  // namespace

// Compares resolved paths, so that a relative name or a link leading to the wallet file or into
// the database directory is caught before anything is written.
std::expected<void, std::string> write_export(const std::string& path, const std::string& text) {
    auto target = resolved(path);
    auto wallet = resolved(std::string(WALLET_FILE));
    auto db = resolved(std::string(DEFAULT_DB_PATH));
    if (target == wallet || target == db || inside(target, db)) {
        return std::unexpected(std::string("refusing to replace the wallet or the chain database"));
    }
    // An export is handed on (to a pool, say): an ordinary file, not one only we may read.
    return write_file_atomically(path, text, {}, FileAccess::Ordinary);
}

namespace {

Json sent_transfers(Chain& chain, const H256& from) {
    Storage& store = chain.store();
    // Read once, so blocks that join the chain during the scan are not included.
    uint64_t tip = chain.tip_meta().height;
    Json records = Json::array();
    for (uint64_t h = 0;; ++h) {
        // A height without a hash or block is skipped silently, unlike in blocks_json, which
        // records it.
        if (auto hash = store.get_main_hash_at_or_absent(h)) {
            if (auto block = store.get_block_by_hash_or_absent(*hash)) {
                for (size_t i = 1; i < block->txs.size(); ++i) {
                    auto t = dec_whole_v1<TransferTx>(block->txs[i]);
                    if (!t || t->from != from) continue;
                    records.push_back(Json{{"amount_atoms", atoms(t->amount)},
                                           {"amount_vnrk", format_amount(t->amount)},
                                           {"block_height", block->header.height},
                                           {"block_time", block->header.timestamp},
                                           {"fee_atoms", atoms(t->fee)},
                                           {"fee_vnrk", format_amount(t->fee)},
                                           {"from", h256_to_hex(t->from)},
                                           {"to", h256_to_hex(t->to)},
                                           {"tx_hash", h256_to_hex(id_v1(*t))}});
                }
            }
        }
        // Testing after the work includes the tip itself and leaves the loop before ++h could
        // wrap.
        if (h == tip) break;
    }
    return records;
}

}  // namespace

std::string sent_transfers_json(Chain& chain, const H256& from) {
    return dump(sent_transfers(chain, from));
}

// Needs from <= to, which item_export_blocks ensures, because the loop ends when h equals to. Each
// height gives one entry, an error object where the hash or block is missing, so 10..12 yields
// three entries whatever is found.
std::string blocks_json(Chain& chain, uint64_t from, uint64_t to) {
    Storage& store = chain.store();
    Json out = Json::array();
    for (uint64_t h = from;; ++h) {
        auto hash = store.get_main_hash_at_or_absent(h);
        if (!hash) {
            // A brace list of pairs that each start with a string becomes a JSON object in this
            // library, not an array.
            out.push_back(Json{{"error", "no main hash at this height"}, {"height", h}});
        } else if (auto block = store.get_block_by_hash_or_absent(*hash); !block) {
            out.push_back(Json{
                {"error", "block_by_hash missing"}, {"hash", h256_to_hex(*hash)}, {"height", h}});
        } else {
            out.push_back(block_object(*block));
        }
        if (h == to) break;
    }
    return dump(out);
}

void item_export_sent(Console& c, Chain& chain) {
    say(c, "\n=== Export sent transactions for an address ===\n");
    auto answer = ask(c, "Sender address (32-byte hex): ");
    if (!answer) {
        sayln(c, "Address input error.");
        return;
    }
    // Past this check the answer is exactly 64 hex digits, so the 16 characters taken for the
    // default file name exist and hold nothing that is special in a path.
    auto addr = is_hex64(*answer) ? h256_from_hex(*answer) : std::nullopt;
    if (!addr) {
        sayln(c, "Invalid address hex.");
        return;
    }
    std::string file = prompt_with_default(c, "File for saving the transaction list",
                                           "varnok_sent_" + answer->substr(0, 16) + ".json");
    uint64_t tip = chain.tip_meta().height;
    sayln(c, fmt("Scanning the main blockchain 0..={}\u2026 This may take some time.", tip));
    Json records = sent_transfers(chain, *addr);
    write_and_report(c, file, dump(records),
                     fmt("\u2714 Found {} outgoing transactions, saved to file: {}\n"
                         "   You can copy this file to the pool directory and use it there.\n",
                         records.size(), human_text(file)));
}

void item_export_blocks(Console& c, Chain& chain) {
    say(c, "\n=== Export blocks to a JSON file ===\n");
    uint64_t tip = chain.tip_meta().height;
    sayln(c, fmt("Current chain height: {}", tip));
    // An answer that is not a number counts as the default, so it is not reported as an error.
    uint64_t from = parse_decimal_u64(prompt_line(c, "Start from height (from) [0]: ")).value_or(0);
    uint64_t to =
        parse_decimal_u64(prompt_line(c, fmt("End at height (to) [{}]: ", tip))).value_or(tip);
    // Limits given in reverse are put in order, then the end is cut to the tip. With tip 100, 50
    // and 10 become 10..50, while 150 and 200 become 150..100, which the next test refuses.
    if (from > to) std::swap(from, to);
    to = std::min(to, tip);
    if (from > to) {
        sayln(c, "Invalid height range.");
        return;
    }
    std::string file =
        prompt_with_default(c, "File for saving blocks", fmt("varnok_blocks_{}_{}.json", from, to));
    sayln(c, fmt("Scanning blocks {}..={}\u2026", from, to));
    std::string text = blocks_json(chain, from, to);
    // With from <= to ensured above, the reported count cannot wrap, and it equals the number of
    // entries written, error objects included.
    write_and_report(
        c, file, text,
        fmt("\u2714 Exported {} blocks to file: {}\n", to - from + 1, human_text(file)));
}

}  // namespace varnok
