// The line processor: log, wallet prompts and address, seed box and hidden seed line, machine
// lines, the menu that ends an operation (its header closes the reply, its prompt the
// operation), and plain replies by operation kind.
#include "driver/lines.h"

#include <sodium.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <expected>
#include <utility>

#include "console_protocol.h"
#include "driver/replies.h"
#include "driver/status.h"
#include "driver/text.h"
#include "driver/tx_views.h"
#include "types.h"
#include "util/parse.h"

namespace varnok::app {

namespace {

using namespace console_text;

// Logged in place of the seed phrase, so the line still adds one entry to the log and the count in
// lines_logged stays in step.
constexpr std::string_view HIDDEN_ENTRY = "[seed phrase hidden]";
constexpr std::string_view INVALID_SEED_RESPONSE = "invalid secure seed response";
constexpr std::string_view SEED_AUTH_FAILED = "secure seed response authentication failed";
// Used by finish_operation when a channel post or a transfer ended at the menu without any reply
// text at all.
constexpr std::string_view STILL_WAITING_TEXT =
    "A previous message or transfer is still waiting to be included in a block. Wait for the "
    "next block, then send again.";

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Empty both for an absent field and for a value that parse_decimal_u64 refuses; callers then fall
// back to 0 or leave the state as it was.
std::optional<uint64_t> number_field(std::string_view body, std::string_view key) {
    auto v = machine_block_field(body, key);
    if (!v) return std::nullopt;
    return parse_decimal_u64(*v);
}

// Opens the seed box; the phrase, or the error text.
std::expected<std::string, std::string_view> open_seed_box(std::string_view body,
                                                           const SeedKey& seed_key) {
    // A missing field, bad hex or a nonce of the wrong length counts as an invalid response; a box
    // that is too short or does not open counts as failed authentication.
    auto nonce_hex = machine_block_field(body, SEED_BOX_NONCE);
    auto ct_hex = machine_block_field(body, SEED_BOX_CIPHERTEXT);
    if (!nonce_hex || !ct_hex) return std::unexpected(INVALID_SEED_RESPONSE);
    auto nonce = decode_hex(*nonce_hex);
    auto ct = decode_hex(*ct_hex);
    if (!nonce || !ct) return std::unexpected(INVALID_SEED_RESPONSE);
    if (nonce->size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES) {
        return std::unexpected(INVALID_SEED_RESPONSE);
    }
    // The length check must come before the subtraction below, which would wrap for a box shorter
    // than its 16-byte tag. A box of 100 bytes gives 84 bytes of text. sodium_init may be called
    // repeatedly: it returns 1 once the library is ready, and only a negative value is a failure.
    if (ct->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES || sodium_init() < 0) {
        return std::unexpected(SEED_AUTH_FAILED);
    }
    SeedKey key = seed_key;
    std::string plain(ct->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long len = 0;
    // The label goes in as additional data: it is not encrypted, but the tag matches only when the
    // sealing side used the same label, nonce and key.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
        reinterpret_cast<const unsigned char*>(ct->data()), ct->size(),
        reinterpret_cast<const unsigned char*>(SEED_BOX_LABEL.data()), SEED_BOX_LABEL.size(),
        reinterpret_cast<const unsigned char*>(nonce->data()), key.data());
    sodium_memzero(key.data(), key.size());
    if (rc != 0) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(SEED_AUTH_FAILED);
    }
    plain.resize(len);
    // The sanitizer gives back equal bytes only when it had nothing to replace, so this comparison
    // is a test for valid UTF-8.
    bool valid = sanitize_utf8(plain) == plain;
    if (!valid) {
        sodium_memzero(plain.data(), plain.size());
        return std::unexpected(INVALID_SEED_RESPONSE);
    }
    return plain;
}

// The phrase is kept only while a Seed operation runs, whose build step then copies it out. A box
// that opens also disarms hide_next_line; one that fails leaves it as it was, so a phrase line
// printed after a heading is still hidden.
void handle_seed_box(NodeShared& shared, std::string_view body, const SeedKey& seed_key) {
    auto opened = open_seed_box(body, seed_key);
    if (opened) {
        if (shared.op_kind == NodeOp::Seed) shared.seed = *opened;
        // shared.seed holds its own copy by now, so wiping this one does not touch it.
        sodium_memzero(opened->data(), opened->size());
        shared.hide_next_line = false;
    } else if (shared.op_kind == NodeOp::Seed) {
        shared.op_error = std::string(opened.error());
    }
}

// Reached whatever op_kind is and also while a menu is open, so these lines update the state even
// when no command is waiting for them.
void apply_machine_line(NodeShared& shared, std::string_view kind, std::string_view body) {
    if (kind == KIND_STATUS) {
        apply_status_block(shared, body);
    } else if (kind == KIND_WALLET_ADDR) {
        auto addr = machine_block_field(body, FIELD_ADDR);
        if (!addr) return;
        std::string a = ascii_lower(strip_hex_prefix(*addr));
        // Anything but 64 hex digits leaves the earlier address and the pending prompt in place. A
        // good address clears the prompt, since the wallet is then open.
        if (a.size() == 64 && std::all_of(a.begin(), a.end(), is_hex_digit)) {
            shared.wallet_address = std::move(a);
            shared.wallet_prompt.reset();
        }
    } else if (kind == KIND_WALLET_CHOICE) {
        shared.wallet_prompt = "choice";
        shared.wallet_address.reset();
        shared.restoring = false;
    } else if (kind == KIND_WALLET_MNEMONIC) {
        shared.wallet_prompt = "mnemonic";
        shared.restoring = true;
    } else if (kind == KIND_WALLET_PASSWORD_UNLOCK) {
        shared.wallet_prompt = "unlock";
    } else if (kind == KIND_WALLET_PASSWORD_CREATE) {
        shared.wallet_prompt = "create";
    } else if (kind == KIND_STARTUP_ERROR) {
        shared.startup_error = machine_block_hex_field(body, FIELD_MSG_HEX)
                                   .value_or("The node could not finish startup.");
    } else if (kind == KIND_CHANNEL_BEGIN) {
        if (auto tip = number_field(body, FIELD_TIP)) {
            shared.channel_tip = *tip;
            // The height is only ever raised here: with 120 known, a tip of 118 leaves 120, and a
            // tip of 125 makes it 125.
            shared.sync.height = std::max(shared.sync.height, *tip);
        }
    } else if (kind == KIND_CHANNEL_ROW) {
        // A row with missing or unreadable fields is still added, with 0 or empty text in their
        // place. The rows are cleared by node_read_channel before its command is written, not by
        // the begin line.
        ChannelMessage m;
        m.h = number_field(body, FIELD_H).value_or(0);
        if (auto from = machine_block_field(body, FIELD_FROM)) m.from = normalize_hex_text(*from);
        m.time = machine_block_hex_field(body, FIELD_TIME_HEX).value_or("");
        m.text = machine_block_hex_field(body, FIELD_TEXT_HEX).value_or("");
        shared.channel_rows.push_back(std::move(m));
    } else if (kind == KIND_MY_CHANNELS_BEGIN) {
        shared.my_channels.clear();
    } else if (kind == KIND_MY_CHANNEL_ROW) {
        ChannelSummary c;
        c.name = machine_block_hex_field(body, FIELD_NAME_HEX).value_or("");
        c.activity = machine_block_hex_field(body, FIELD_ACTIVITY_HEX).value_or("");
        c.last_text = machine_block_hex_field(body, FIELD_LAST_TEXT_HEX).value_or("");
        // A channel whose name is missing, undecodable or blank is left out of the list.
        if (!trim_ws(c.name).empty()) shared.my_channels.push_back(std::move(c));
    } else if (kind == KIND_SEND_PM_ERR) {
        shared.op_error =
            machine_block_hex_field(body, FIELD_MSG_HEX).value_or("Private messages are disabled.");
    } else if (kind == KIND_SOLO_HASHRATE) {
        // An absent status becomes an empty string, which finish_operation later turns into
        // "unknown".
        shared.solo.status = machine_block_field(body, FIELD_STATUS).value_or("");
        shared.solo.hps = number_field(body, FIELD_HPS).value_or(0);
        shared.solo.threads = number_field(body, FIELD_THREADS).value_or(0);
        shared.solo.uptime = number_field(body, FIELD_UPTIME).value_or(0);
    }
    // CHANNEL_END, MY_CHANNELS_END and unknown kinds change nothing.
}

// The miner kind a start confirmed, by its classified result.
void note_mining_started(NodeShared& shared) {
    // The whole text must match, so the neutral default "Mining started." leaves `mining`
    // unchanged.
    if (shared.op_result == "Solo mining started.") shared.mining = "solo";
    if (shared.op_result == "Pool mining started.") shared.mining = "pool";
}

// Runs at the menu header, while op_kind still names the operation. A result or error already set
// by the line parsers wins; otherwise the collected last_reply decides. Kinds under default need
// nothing, as their slots were filled line by line.
void finish_operation(NodeShared& shared) {
    bool settled = shared.op_result || shared.op_error;
    switch (shared.op_kind) {
        case NodeOp::WriteChannel:
        case NodeOp::SendCoins:
            // A send that reaches the menu without a recognised result is reported as an error,
            // even when the node did print some reply.
            if (!settled) {
                std::string_view reply = trim_ws(shared.last_reply);
                shared.op_error =
                    reply.empty() ? std::string(STILL_WAITING_TEXT) : map_send_reply_error(reply);
            }
            break;
        case NodeOp::MiningStart:
            if (!settled) {
                // Lower-casing must cover Cyrillic as well, since the search words below are in
                // both languages and in lower case. "Invalid thread count" contains "invalid" and
                // becomes an error; the text shown is built from the reply in its own case.
                std::string lower = unicode_lower(shared.last_reply);
                std::string_view reply = trim_ws(shared.last_reply);
                bool refused = false;
                for (std::string_view n : {"не указан", "неверн", "not specified", "invalid"}) {
                    refused = refused || lower.find(n) != std::string::npos;
                }
                if (refused) {
                    shared.op_error = mining_start_reply_text(reply);
                } else {
                    shared.op_result = reply.empty() ? std::string("Mining started.")
                                                     : mining_start_reply_text(reply);
                }
            }
            // Placed after the block above so that it sees the result whether a line parser set it
            // or this function just did.
            note_mining_started(shared);
            break;
        case NodeOp::MiningStop:
            if (!settled) {
                std::string_view reply = trim_ws(shared.last_reply);
                // This default differs from the text wait_miner_end looks for, so a stop with an
                // empty reply returns without waiting for the miner.
                shared.op_result = reply.empty() ? std::string("Stop command sent.")
                                                 : mining_stop_reply_text(reply);
            }
            break;
        case NodeOp::SoloHashrate:
            if (shared.solo.status.empty() && !shared.op_error) shared.solo.status = "unknown";
            break;
        case NodeOp::WalletOps:
            // The header is what closes the last entry. The clear after the move matters: a
            // moved-from string has unspecified content, and node_wallet_ops would append a
            // leftover a second time.
            if (!shared.wallet_op_pending.empty()) {
                shared.wallet_op_lines.push_back(std::move(shared.wallet_op_pending));
                shared.wallet_op_pending.clear();
            }
            break;
        case NodeOp::TxFind:
            if (!shared.tx_detail && !shared.op_error) shared.op_error = "Transaction not found.";
            break;
        default:
            break;
    }
}

// The menu's input prompt has been read: the menu is whole, and the operation it ended is done.
void close_menu(NodeShared& shared) {
    shared.menu_open = false;
    shared.menu_ready = true;
    // A menu without the pool-running item proves that no miner runs, which corrects a `mining`
    // value left from before.
    if (!shared.menu_says_mining) shared.mining.reset();
    // The exchange makes one menu end one operation; a later menu that ends none leaves op_done
    // alone.
    if (std::exchange(shared.menu_ends_op, false)) shared.op_done = true;
}

// Gets only lines that are neither machine lines, miner lines nor part of a menu. Channel reads
// and the channel list arrive as machine lines, so their plain text is ignored.
void parse_plain_line(NodeShared& shared, std::string_view message) {
    switch (shared.op_kind) {
        case NodeOp::Status:
            parse_status_text_line(shared, message);
            break;
        case NodeOp::Balance:
            parse_balance_line(shared, message);
            break;
        case NodeOp::Peers:
            parse_peers_line(shared, message);
            break;
        case NodeOp::Seed:
            parse_seed_reply_line(shared, message);
            break;
        case NodeOp::WriteChannel:
        case NodeOp::SendCoins:
        case NodeOp::MiningStart:
        case NodeOp::MiningStop:
        case NodeOp::SoloHashrate:
            parse_command_reply_line(shared, message);
            break;
        case NodeOp::WalletOps:
            collect_wallet_op_line(shared, message);
            break;
        case NodeOp::TxRecent:
            parse_recent_tx_line(shared, message);
            break;
        case NodeOp::TxFind:
            parse_tx_detail_line(shared, message);
            break;
        case NodeOp::None:
        case NodeOp::MyChannels:
        case NodeOp::ReadChannel:
            break;
    }
}

}  // namespace

std::string sanitize_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    // U8_NEXT works with 32-bit signed indexes, so the length is capped to fit; bytes past the cap
    // are not read.
    int32_t len = static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX));
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        // Advances i past one character or one ill-formed sequence and makes c negative for the
        // latter. For the bytes a, FF, b the result is a, U+FFFD, b.
        U8_NEXT(s, i, len, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

std::string strip_ansi_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c != '\x1b') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= text.size()) break;  // ESC at the end
        if (text[i + 1] == '[') {
            // Skips parameters up to the final character. In ESC[31mred the scan starts at index
            // 2, stops at the m at index 4, and reading goes on at index 5 with "red".
            size_t j = i + 2;
            while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
            if (j >= text.size()) break;  // no final character: the rest goes
            i = j + 1;
        } else {
            i += 1;  // ESC dropped, the next character is read normally
        }
    }
    return out;
}

MinerLine miner_line(std::string_view message) {
    // Printed while the console waits at a prompt, the line follows that prompt.
    std::string line = strip_prompts(message);
    // The miner's last line can also land inside a line the console was printing.
    for (std::string_view end : {SOLO_MINING_STOPPED, POOL_MINING_STOPPED}) {
        if (line.find(end) != std::string::npos) return MinerLine::Stopped;
    }
    // These two must open the line, so text that merely quotes them further in is not taken for a
    // miner's report.
    if (line.starts_with(FOUND_BLOCK_PREFIX)) return MinerLine::FoundBlock;
    if (line.starts_with(LOCALLY_REJECTED_PREFIX)) return MinerLine::Rejected;
    return MinerLine::None;
}

std::optional<std::string> machine_block_kind(std::string_view line) {
    size_t a = line.find(MACHINE_MARK);
    if (a == std::string_view::npos) return std::nullopt;
    // For "@@KIND@@ key=value" the first mark is at 0, the kind starts at 2 and the next mark is
    // at 6, which gives "KIND". Without a second mark there is no kind.
    size_t from = a + MACHINE_MARK.size();
    size_t b = line.find(MACHINE_MARK, from);
    if (b == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(from, b - from));
}

// The result is a view into `line`, not a copy, so the caller must keep that text alive while
// using it.
std::optional<std::string_view> machine_line_body(std::string_view line) {
    std::string_view rest = trim_ws_start(line);
    size_t gt = 0;
    while (gt < rest.size() && rest[gt] == '>') ++gt;
    std::string_view stripped = strip_prompts_view(rest.substr(gt), true);
    if (!stripped.starts_with(MACHINE_MARK)) return std::nullopt;
    return stripped;
}

std::optional<std::string> machine_line_kind(std::string_view line) {
    auto body = machine_line_body(line);
    if (!body) return std::nullopt;
    return machine_block_kind(*body);
}

std::optional<std::string> machine_block_field(std::string_view line, std::string_view key) {
    for (std::string_view piece : split_ws(line)) {
        // The '=' must follow the key directly: key "h" matches "h=12" but not "hps=5". The size
        // test comes first so that the index is in range. The first match wins, and "h=" gives an
        // empty value, not an absent one. Values end at white space, which is why free text
        // travels as hex.
        if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
            return std::string(piece.substr(key.size() + 1));
        }
    }
    return std::nullopt;
}

// The string is only a container for raw bytes, which need not be text: "4f4b" gives "OK", but a
// nonce may hold any byte.
std::optional<std::string> decode_hex(std::string_view text) {
    auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> machine_block_hex_field(std::string_view line, std::string_view key) {
    auto v = machine_block_field(line, key);
    if (!v) return std::nullopt;
    auto bytes = decode_hex(*v);
    if (!bytes) return std::nullopt;
    // Hex can carry any bytes, so the text is sanitized again after decoding, even though the line
    // itself was already valid.
    return sanitize_utf8(*bytes);
}

std::string strip_hex_prefix(std::string_view text) {
    std::string_view t = trim_ws(text);
    if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
    return std::string(t);
}

std::optional<uint64_t> first_number(std::string_view text) {
    size_t a = text.find_first_of("0123456789");
    if (a == std::string_view::npos) return std::nullopt;
    size_t b = text.find_first_not_of("0123456789", a);
    // With no character after the digits, npos is passed as the length and takes the rest. "12 of
    // 30" gives 12, and "1,234" gives 1 because the comma ends the run.
    return parse_decimal_u64(text.substr(a, b == std::string_view::npos ? b : b - a));
}

// Only the first run of '>' goes: ">> Balance" gives "Balance", while "> > x" gives "> x".
std::string message_of(std::string_view line) {
    std::string_view t = trim_ws(line);
    size_t gt = 0;
    while (gt < t.size() && t[gt] == '>') ++gt;
    return std::string(trim_ws_start(t.substr(gt)));
}

bool process_node_prompt(NodeShared& shared, std::string_view partial) {
    // The menu test keeps a lone ">" printed elsewhere from ending anything. It also makes a
    // repeated call with the same partial line harmless, as the first one has closed the menu.
    if (!shared.menu_open || trim_ws(partial) != ">") return false;
    close_menu(shared);
    return true;
}

bool process_node_line(NodeShared& shared, std::string_view line, bool from_stderr,
                       const SeedKey& seed_key) {
    std::string_view trimmed = trim_ws(line);
    // The prompt came with the rest of its line (the answer to the next choice).
    if (shared.menu_open && !from_stderr && trimmed.starts_with('>')) close_menu(shared);
    std::string message = message_of(line);
    std::optional<std::string_view> body = machine_line_body(line);
    std::optional<std::string> kind;
    if (body) kind = machine_block_kind(*body);

    if (kind && *kind == KIND_SEED_BOX) {
        // Handled before the logging below, so the box gets no log entry and does not count in
        // lines_logged.
        handle_seed_box(shared, *body, seed_key);
        return true;
    }

    bool hidden = false;
    // A heading arms the flag, and the next line that is neither empty nor starts with "===" is
    // taken as the phrase. Blank lines and rules in between leave it armed.
    if (message == SEED_PHRASE_HEADING || message == "=== ВАША СИД-ФРАЗА ===" ||
        message == "Generated mnemonic:") {
        shared.hide_next_line = true;
    } else if (shared.hide_next_line && !message.empty() && !message.starts_with("===")) {
        if (shared.op_kind == NodeOp::Seed) shared.seed = message;
        shared.hide_next_line = false;
        shared.log_lines.emplace_back(HIDDEN_ENTRY);
        hidden = true;
    }
    if (!hidden) {
        shared.log_lines.push_back(from_stderr ? "[err] " + std::string(line) : std::string(line));
    }
    // Must rise once for each entry pushed, and never fall when old ones are dropped:
    // wait_password_request takes the difference as the number of new entries at the end. From 100
    // to 105 it looks at the last five.
    ++shared.lines_logged;
    while (shared.log_lines.size() > LOG_LINES_MAX) shared.log_lines.pop_front();

    const MinerLine miner = kind ? MinerLine::None : miner_line(message);
    // This is the change wait_miner_end waits for after a stop command.
    if (miner == MinerLine::Stopped) shared.mining.reset();
    if (kind) {
        apply_machine_line(shared, *kind, *body);
    } else if (miner != MinerLine::None) {
        // The miners' own lines answer no command, whenever they come.
    } else if (trimmed == MENU_HEADER) {
        // The operation's answer ends here; the menu's item lines that follow belong to no
        // command, and the node reads its next choice only after the prompt that ends them.
        shared.menu_open = true;
        // Cleared for each menu, set by its item lines and read by close_menu at the prompt, so it
        // describes the latest menu alone.
        shared.menu_says_mining = false;
        // A heading that no phrase followed would otherwise hide a menu line.
        shared.hide_next_line = false;
        if (shared.op_kind != NodeOp::None) {
            finish_operation(shared);
            // op_done waits for the prompt; set here, it would let run_operation return and the
            // next command be written before the node reads a choice.
            shared.menu_ends_op = true;
            shared.op_kind = NodeOp::None;
        }
    } else if (shared.menu_open) {
        if (trimmed == MENU_POOL_RUNNING) shared.menu_says_mining = true;
    } else {
        parse_plain_line(shared, message);
    }
    // Comes last because the parsers above still read `message`.
    if (hidden) sodium_memzero(message.data(), message.size());
    return hidden;
}

}  // namespace varnok::app
