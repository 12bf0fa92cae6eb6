// Consensus lock: an identifier over the consensus parameters and the consensus modules' own
// source text. The node compares it with the released value at start-up and again before it
// opens the chain, and sends it in its handshake.
//
//   assert_frozen_mainnet();            // first thing in main()
//   std::string id = consensus_lock_id();
//
// Lock id: "v2-" + Adler-32 of the parameter record (8 hex) + "-" + SHA-256 of the code
// stream (64 hex). Pure functions of built-in data; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types.h"

namespace varnok {

// One consensus module as embedded by the build (cmake/consensus_lock.cmake): the name is
// "node/src/<module>", the text its files under node/src (<module>.h, <module>.cpp, or the
// files of a folder <module>/) with headers first, then sources, each group sorted by path.
struct ConsensusSource {
    std::string_view file_name;
    std::string_view text;
};

inline constexpr size_t CONSENSUS_MODULE_COUNT = 13;
// Module order: params, emission, pow, chain, timedata, state, block, tx, merkle, sig,
// canonical, wire, types.
extern const std::array<ConsensusSource, CONSENSUS_MODULE_COUNT> CONSENSUS_SOURCES;

// Identifies the libraries consensus results depend on; sent and compared, never computed.
// SHA-256 of "varnok consensus dependencies v1: OpenSSL 3.0 libcrypto (SHA-256, Ed25519),
// zlib 1.2.13 (Adler-32), ICU 72 (Unicode character properties), Boost.Multiprecision 1.81
// (256-bit integers)".
inline constexpr std::string_view CONSENSUS_DEPS_ID =
    "deps1-4b12b1ee19f3ee7432018e7e48d0325b84081dd1a49d0548d63c56c0a808e83a";

inline constexpr std::string_view LOCK_PARAMS_DOMAIN = "VARNOK|LOCK|PARAMS|V2|MAINNET";
inline constexpr std::string_view LOCK_CODE_DOMAIN = "VARNOK|LOCK|CODE|V2|MAINNET";
inline constexpr size_t CONSENSUS_PARAMS_LEN = 24615;
inline constexpr size_t CONSENSUS_LOCK_ID_LEN = 76;

// Heights whose reward enters the parameter record, ascending.
std::vector<uint64_t> emission_sample_heights();

// The parameter record, CONSENSUS_PARAMS_LEN bytes. Integers little-endian, texts raw:
//   0 parameter domain (29) | 29 GENESIS_HEADER_HASH_HEX (64) | 93 GENESIS_TIME u64 |
//   101 VERSION_TOP_MASK u32 | 105 VERSION_TOP_BITS u32 | 109 BASE_VERSION u32 |
//   113 HEADER_ENCODED_LEN u64 | 121 NETWORK_ID u32 | 125 BLOCK_TARGET_SECS |
//   133 RETARGET_INTERVAL | 141 MTP_WINDOW | 149..173 the four retarget step bounds |
//   181 MAX_FUTURE_DRIFT_SECS i64 | 189 COINBASE_MATURITY | 197 MAX_BLOCK_TOTAL_BYTES |
//   205 MAX_TX_BYTES | 213 MAX_MSG_BYTES | 221 MAX_PRIVMSG_BYTES | 229..245 the three sums |
//   253 CHANNEL_NAME_MAX (all u64 unless noted) | 261..350 the six signing domains |
//   351 per sample height: height u64, coinbase_reward u128 (24 bytes each).
Bytes consensus_params_bytes();

// Drops comments and layout: white space survives only as one blank between two word
// characters; strings, character literals and raw strings are kept verbatim. Block comments
// nest, and a single quote always opens a character literal (hence no digit separators and
// no comment openers inside comments in consensus modules).
std::string normalize_source_text(std::string_view text);

// SHA-256 of the code domain, then per source: name, "\n--8<--\n", normalised text,
// "\n==>EOF\n".
H256 consensus_code_digest(std::span<const ConsensusSource> sources);
H256 consensus_code_digest();

// "v2-" + Adler-32 of `params` + "-" + hex of `code_digest`.
std::string format_consensus_lock_id(ByteView params, const H256& code_digest);
// The lock id of this build, computed afresh on every call.
std::string consensus_lock_id();

// Returns when the lock id equals MAINNET_CONSENSUS_LOCK, else a fatal error. Built without
// the comparison when configured with ignore_consensus_lock.
void assert_frozen_mainnet();
// The same comparison before the chain database is opened, with the chain's own text.
void check_consensus_lock_for_chain_open();

// The two comparisons on given values: return when `computed` is a lock id equal to
// `expected`, else end the process with the start-up or the chain-opening text.
void require_frozen_lock(std::string_view expected, std::string_view computed);
void require_chain_open_lock(std::string_view expected, std::string_view computed);

}  // namespace varnok
