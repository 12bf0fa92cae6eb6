// Messages between peers and their frames: a 4-byte little-endian body length, then the body.
//
//   Bytes frame = *encode_frame(NetMsg(msg::GetBlocks{300}));   // 04 00 00 00 02 FB 2C 01
//   auto m = decode_msg_body(body);                              // NetMsg or NetError
//
// Body layout: the variant index as an integer, then the fields in declaration order. An
// integer is one byte up to 250, else 251/252/253 followed by 2/4/8 bytes little-endian; the
// writer always picks the shortest form, the reader takes any. Byte strings and texts are a
// length and the bytes (texts UTF-8), lists a count and the elements, hashes 32 raw bytes,
// an optional value 0 or 1 and then the value. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "block.h"
#include "types.h"

namespace varnok {

// Largest body of any frame (10 MiB plus 256 KiB).
inline constexpr uint32_t MAX_FRAME_BODY = 10747904;
// Elements of a received list that are kept; the rest is checked and passed over.
inline constexpr size_t PEERS_KEPT = 512;
inline constexpr size_t LOCATOR_KEPT = 1024;

using Locator = std::vector<std::pair<uint64_t, H256>>;

namespace msg {
struct Hello {
    uint32_t version = 0;
    uint32_t network_id = 0;
    std::string genesis_hex;
    std::optional<std::string> listen_addr;
    std::string lock_id;
    std::string deps_id;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct Tip {
    uint64_t height = 0;
    H256 hash;
    Locator locator;
    friend bool operator==(const Tip&, const Tip&) = default;
};
struct GetBlocks {
    uint64_t from_height = 0;
    friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};
struct Block {
    varnok::Block block;
    friend bool operator==(const Block&, const Block&) = default;
};
struct Peers {
    std::vector<std::string> addrs;
    friend bool operator==(const Peers&, const Peers&) = default;
};
struct Tx {
    Bytes raw;
    friend bool operator==(const Tx&, const Tx&) = default;
};
struct Pub {
    Bytes raw;
    friend bool operator==(const Pub&, const Pub&) = default;
};
struct Priv {
    Bytes raw;
    friend bool operator==(const Priv&, const Priv&) = default;
};
struct GetMempool {
    uint16_t max_items = 0;
    uint32_t max_bytes = 0;
    friend bool operator==(const GetMempool&, const GetMempool&) = default;
};
struct MempoolSnapshot {
    std::vector<Bytes> txs;
    std::vector<Bytes> pubs;
    std::vector<Bytes> privs;
    friend bool operator==(const MempoolSnapshot&, const MempoolSnapshot&) = default;
};
struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    friend bool operator==(const Pong&, const Pong&) = default;
};
}  // namespace msg

// The variant index is the message's tag on the wire (Hello 0 ... Pong 11).
using NetMsg =
    std::variant<msg::Hello, msg::Tip, msg::GetBlocks, msg::Block, msg::Peers, msg::Tx, msg::Pub,
                 msg::Priv, msg::GetMempool, msg::MempoolSnapshot, msg::Ping, msg::Pong>;
inline constexpr size_t NET_MSG_KINDS = std::variant_size_v<NetMsg>;

// What a network error means to its receiver: only InvalidData and TimedOut count against an
// inbound peer's address.
enum class NetErrKind { InvalidData, TimedOut, BrokenPipe, UnexpectedEof, WriteZero, Io };

struct NetError {
    NetErrKind kind = NetErrKind::Io;
    std::string text;
    std::error_code code;  // the stream's own error, when there was one
};

inline NetError invalid_data(std::string text) {
    return NetError{NetErrKind::InvalidData, std::move(text), {}};
}

// Appends the body of `m`; "frame too large" once it would pass `limit` bytes.
[[nodiscard]] std::expected<void, NetError> encode_msg_body(const NetMsg& m, Bytes& out,
                                                            size_t limit = MAX_FRAME_BODY);
// Length prefix and body, the body limited to MAX_FRAME_BODY.
[[nodiscard]] std::expected<Bytes, NetError> encode_frame(const NetMsg& m);
// What the receiver of a body can use of it. A snapshot keeps at most `snapshot_items` items
// in all (those of its lists in order); the items past them are checked and passed over.
struct DecodeCaps {
    size_t snapshot_items = UINT16_MAX;
};

// The whole body must be exactly one message. A list whose count the bytes left cannot hold,
// each element at the smallest valid size of its kind (for operations: a coinbase first in a
// block's transfers, else a transfer, a public or a private message), is malformed; Peers
// keeps its first PEERS_KEPT texts, a locator its first LOCATOR_KEPT pairs.
[[nodiscard]] std::expected<NetMsg, NetError> decode_msg_body(ByteView body,
                                                              const DecodeCaps& caps = {});
// Body length from the 4 length bytes: "bad frame size" when 0 or above min(cap,
// MAX_FRAME_BODY).
[[nodiscard]] std::expected<uint32_t, NetError> check_frame_len(const uint8_t (&len)[4],
                                                                uint64_t cap);

// The integer form alone, for the codec's tests.
void put_varint(Bytes& out, uint64_t v);
// Reads one integer from the front of `cursor`, advancing it.
[[nodiscard]] std::expected<uint64_t, NetError> get_varint(ByteView& cursor);

}  // namespace varnok
