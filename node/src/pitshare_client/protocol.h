// The pitshare pool protocol: newline-delimited compact JSON over one TCP connection. The
// client sends three kinds of line ("hello", "submit", "telemetry"); the server's lines are
// decoded strictly into `ServerMsg` (a key given twice, a missing required key, a wrong JSON
// type or an unknown "op" is an error, never skipped). A pool job becomes the 252-byte
// proof-of-work preimage with its block and share targets.
//
//   send(encode_hello(login));
//   auto msg = decode_server_line(line);     // error, nothing (blank line) or a message
//   auto pre = build_pool_preimage(job);     // error text, or preimage and targets
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "log/limit.h"
#include "pow.h"
#include "types.h"

namespace varnok {

inline constexpr std::string_view POOL_AGENT = "varnok-miner/0.3-setdiff";
inline constexpr std::string_view POOL_LOG = "varnok::pitshare_client";
// Lines the pool server can cause again and again are rate-limited, keyed by the server's
// host text (log/limit.h); lines of the pure functions here, which do not know it, by this.
inline constexpr std::string_view POOL_SERVER_KEY = "pool server";

struct PoolJob {
    std::string job_id;
    uint32_t version = 0;
    uint64_t height = 0;
    std::string prev_hash_be_hex;
    uint64_t timestamp = 0;
    std::string target_be_hex;
    std::string extra_ascii32;
    std::string miner_addr_hex32;
    std::string merkle_tx_be_hex;
    std::string merkle_pub_be_hex;
    std::string merkle_priv_be_hex;
    std::optional<std::string> share_target_be_hex;
    std::optional<double> share_diff;
    friend bool operator==(const PoolJob&, const PoolJob&) = default;
};

struct MsgWelcome {
    std::string session;
};
struct MsgJob {
    PoolJob job;
};
struct MsgSetDifficulty {
    std::string job_id;
    std::string share_target_be_hex;
    double share_diff = 0;
};
struct MsgPong {};
struct MsgAccepted {
    std::string kind;
    std::optional<double> credit_diff1;
    std::optional<std::string> round_id;
};
struct MsgError {
    std::string code;
    std::string message;
};
using ServerMsg =
    std::variant<MsgWelcome, MsgJob, MsgSetDifficulty, MsgPong, MsgAccepted, MsgError>;

// Client lines, line feed included; keys in ascending order, compact.
std::string encode_hello(std::string_view login);
std::string encode_submit(uint64_t nonce);
std::string encode_telemetry(double hashes_per_sec);

// One received line (its line feed may still be there). Nothing for a blank line; otherwise
// the message or "bad server frame: {description at line L column C}; line={trimmed line}".
std::expected<std::optional<ServerMsg>, std::string> decode_server_line(std::string_view line);

// 32 bytes from a hex field (see the protocol's hex form); 64 bytes give the last 32 with a
// warning. Errors: "decode hex for {field}", "{field}: expected 32 bytes, got {n}".
std::expected<H256, std::string> parse_be_hash_hex(std::string_view field, std::string_view text);

// Exactly 32 bytes, each a-z or 0-9.
bool valid_extra_ascii32(std::string_view extra);

struct PoolPreimage {
    std::array<uint8_t, POW_LEN_V1> bytes{};  // nonce 0
    H256 block_target;
    std::optional<H256> share_target;  // absent, or dropped with a warning when it is bad
};
// The hex fields in the session's order, then the extra field, then the share target.
std::expected<PoolPreimage, std::string> build_pool_preimage(const PoolJob& job);

// Text from the pool in a log line: escaped (escape_control), and cut after its first
// LOG_TEXT_MAX bytes with its full length said, so that no pool fills the log.
inline constexpr size_t LOG_TEXT_MAX = 1024;
std::string log_outside_text(std::string_view outside);

// A number in a log line: whole values as integers, others in plain decimal.
std::string plain_number(double v);

}  // namespace varnok

#define POOL_WARN_FOR(server, msg) \
    VLOG_LIMITED(::varnok::LogLevel::Warn, ::varnok::POOL_LOG.data(), server, msg)
#define POOL_INFO_FOR(server, msg) \
    VLOG_LIMITED(::varnok::LogLevel::Info, ::varnok::POOL_LOG.data(), server, msg)
