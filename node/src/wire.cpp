/*
 * Writes and reads the on-chain form of coinbase, transfer and message items as fixed sequences of
 * fields with little-endian integers. An encoder appends to the buffer of its caller and ends the
 * process on a channel or payload that cannot be written, while a decoder returns an error. Each
 * dec_v1 puts a Reader over the cursor, reads the fields in layout order without testing each one,
 * and leaves it to finish() to return the first error or the item. The cursor moves only on
 * success, so after a failure it still points at the start of the item.
 */
#include "wire.h"

#include <algorithm>
#include <optional>

#include "log/log.h"
#include "params.h"

namespace varnok {

namespace {

// WireErr holds its text as a string_view, so these must have static storage; a string built at
// run time would dangle once the Reader is gone.
constexpr std::string_view CHANNEL_LEN_TEXT = "channel length must be 1..=32";
constexpr std::string_view CHANNEL_CHARSET_TEXT = "channel charset must be [a-z0-9]";
constexpr std::string_view SIG_LEN_TEXT = "sig must be 64 bytes";
constexpr uint16_t SIG_LEN = 64;

// Lowest byte first, with the width taken from T: a uint16_t of 0x0140 becomes 40 01. The argument
// must therefore already have the type of the field.
template <class T>
void put_le(Bytes& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// The caller must pass at least sizeof(T) bytes. Each byte is widened to T before the shift, so
// the high bytes of a 128-bit value are not lost.
template <class T>
T get_le(ByteView b) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(b[i]) << (8 * i);
    return v;
}

// Reads fields front to back. The first failure is kept and every later read yields zeros
// without touching the input, so the error reported is always the earliest in field order.
// Byte strings are copied only after their whole length is known to be present.
class Reader {
public:
    explicit Reader(ByteView in) : rest_(in) {}

    bool failed() const { return err_.has_value(); }
    const WireErr& error() const { return *err_; }
    ByteView rest() const { return rest_; }

    void fail(WireErr e) {
        if (!err_) err_ = e;
    }

    // Returns a view into the input, not a copy. An empty view means failure or n == 0, so a
    // caller whose length may be zero has to ask failed() to tell them apart.
    ByteView take(size_t n) {
        if (err_) return {};
        // A short input consumes nothing: with 10 bytes left, take(16) records Eof and rest_ keeps
        // its 10 bytes.
        if (rest_.size() < n) {
            fail(WireErr{WireErr::Kind::Eof});
            return {};
        }
        ByteView out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }

    // An empty input gives Eof from take() and not BadTag, which is kept for a byte that was
    // really found.
    void tag(uint8_t want) {
        ByteView b = take(1);
        if (!b.empty() && b[0] != want) fail(WireErr{WireErr::Kind::BadTag, b[0]});
    }

    template <class T>
    T uint() {
        ByteView b = take(sizeof(T));
        return b.empty() ? T{0} : get_le<T>(b);
    }

    template <size_t N>
    std::array<uint8_t, N> array() {
        std::array<uint8_t, N> out{};
        ByteView b = take(N);
        if (!b.empty()) std::copy(b.begin(), b.end(), out.begin());
        return out;
    }

    H256 h256() { return H256{array<32>()}; }

    // If the length cannot be read, n is 0 and the failed reader hands back an empty view. A
    // stored length of 0 is valid and gives an empty string.
    Bytes bytes16() {
        size_t n = uint<uint16_t>();
        ByteView b = take(n);
        return Bytes(b.begin(), b.end());
    }

    Bytes channel() {
        uint8_t n = uint<uint8_t>();
        if (failed()) return {};
        // Tested before the name is taken, so a length byte of 0 is reported as Malformed even
        // when the input ends right after it.
        if (n < 1 || n > CHANNEL_NAME_MAX) {
            fail(WireErr{WireErr::Kind::Malformed, 0, CHANNEL_LEN_TEXT});
            return {};
        }
        ByteView b = take(n);
        if (failed()) return {};
        for (uint8_t c : b) {
            if (!is_channel_byte(c)) {
                fail(WireErr{WireErr::Kind::Malformed, 0, CHANNEL_CHARSET_TEXT});
                return {};
            }
        }
        return Bytes(b.begin(), b.end());
    }

    SigBytes sig() {
        SigBytes out{};
        size_t n = uint<uint16_t>();
        ByteView b = take(n);
        if (failed()) return out;
        // Tested after the bytes are taken: a length of 65 with only 64 bytes left is Eof, and
        // Malformed needs all 65 present. It must precede the copy, which has no bound of its own
        // on the array.
        if (n != SIG_LEN) {
            fail(WireErr{WireErr::Kind::Malformed, 0, SIG_LEN_TEXT});
            return out;
        }
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    }

    // Moves the cursor of the caller past the item when it decoded in full.
    template <class T>
    std::expected<T, WireErr> finish(ByteView& cursor, T&& item) {
        if (err_) return std::unexpected(*err_);
        cursor = rest_;
        return std::move(item);
    }

private:
    ByteView rest_;
    std::optional<WireErr> err_;
};

void put_sig(Bytes& out, const SigBytes& sig) {
    put_u16(out, SIG_LEN);
    put_raw(out, sig);
}

}  // namespace

void put_u8(Bytes& out, uint8_t v) {
    out.push_back(v);
}
void put_u16(Bytes& out, uint16_t v) {
    put_le(out, v);
}
void put_u64(Bytes& out, uint64_t v) {
    put_le(out, v);
}
void put_u128(Bytes& out, Atoms v) {
    put_le(out, v);
}
// Writes no length, so the reader must know it from the layout. The bytes must not be a view of
// out itself, because the insert may move its storage.
void put_raw(Bytes& out, ByteView bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void put_bytes16(Bytes& out, ByteView bytes) {
    // Must come before the cast, which would turn a length of 65536 into 0.
    if (bytes.size() > UINT16_MAX) fatal("byte string longer than 65535 bytes");
    put_u16(out, static_cast<uint16_t>(bytes.size()));
    put_raw(out, bytes);
}

void put_channel(Bytes& out, ByteView channel, std::string_view not_text) {
    // The charset loop below would refuse such a name too; testing UTF-8 first decides which text
    // the process ends with.
    if (!is_utf8(channel)) fatal(not_text);
    if (channel.empty() || channel.size() > CHANNEL_NAME_MAX) {
        fatal("channel length must be 1..=32");
    }
    for (uint8_t c : channel) {
        if (!is_channel_byte(c)) fatal("channel charset");
    }
    put_u8(out, static_cast<uint8_t>(channel.size()));
    put_raw(out, channel);
}

// Takes one character per pass: for E2 82 AC the lead byte asks for 2 more, both are in range, and
// i moves on by 3. An empty string counts as valid, which is why put_channel tests for it
// separately.
bool is_utf8(ByteView b) {
    size_t i = 0;
    while (i < b.size()) {
        uint8_t c = b[i];
        size_t extra;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        // i is below b.size() here, so the subtraction cannot wrap. The test guards the reads of
        // b[i + 1] and beyond.
        if (b.size() - i - 1 < extra) return false;
        if (b[i + 1] < lo || b[i + 1] > hi) return false;
        for (size_t k = 2; k <= extra; ++k) {
            if (b[i + k] < 0x80 || b[i + k] > 0xBF) return false;
        }
        i += extra + 1;
    }
    return true;
}

// Layout: tag 01, height u64, miner 32, reward u128, fees u128 (73 bytes).
void enc_v1(const CoinbaseTx& item, Bytes& out) {
    put_u8(out, TAG_TX_COINBASE);
    put_u64(out, item.height);
    put_raw(out, item.miner.view());
    put_u128(out, item.reward);
    put_u128(out, item.fees);
}

// Layout: tag 02, from_pubkey 32, from 32, to 32, amount u128, fee u128, nonce u64,
// u16 64 and sig (203 bytes).
void enc_v1(const TransferTx& item, Bytes& out) {
    put_u8(out, TAG_TX_TRANSFER);
    put_raw(out, item.from_pubkey);
    put_raw(out, item.from.view());
    put_raw(out, item.to.view());
    put_u128(out, item.amount);
    put_u128(out, item.fee);
    put_u64(out, item.nonce);
    put_sig(out, item.sig);
}

// Layout: tag 11, from_pubkey 32, sender 32, channel (u8 length), fee u128, nonce u64,
// payload (u16 length), u16 64 and sig (158 + c + p bytes).
void enc_v1(const PlainMsg& item, Bytes& out) {
    put_u8(out, TAG_MSG_PUB);
    put_raw(out, item.from_pubkey);
    put_raw(out, item.sender.view());
    put_channel(out, item.channel, "channel must be ASCII");
    put_u128(out, item.fee);
    put_u64(out, item.nonce);
    put_bytes16(out, item.payload);
    put_sig(out, item.sig);
}

// Height comes first on the wire, although CoinbaseTx itself is filled as miner, reward, fees,
// height.
template <>
std::expected<CoinbaseTx, WireErr> dec_v1<CoinbaseTx>(ByteView& cursor) {
    Reader r(cursor);
    CoinbaseTx item;
    r.tag(TAG_TX_COINBASE);
    item.height = r.uint<uint64_t>();
    item.miner = r.h256();
    item.reward = r.uint<Atoms>();
    item.fees = r.uint<Atoms>();
    return r.finish(cursor, std::move(item));
}

// Only the form is checked here; from and from_pubkey are taken as they stand and not compared.
template <>
std::expected<TransferTx, WireErr> dec_v1<TransferTx>(ByteView& cursor) {
    Reader r(cursor);
    TransferTx item;
    r.tag(TAG_TX_TRANSFER);
    item.from_pubkey = r.array<32>();
    item.from = r.h256();
    item.to = r.h256();
    item.amount = r.uint<Atoms>();
    item.fee = r.uint<Atoms>();
    item.nonce = r.uint<uint64_t>();
    item.sig = r.sig();
    return r.finish(cursor, std::move(item));
}

template <>
std::expected<PlainMsg, WireErr> dec_v1<PlainMsg>(ByteView& cursor) {
    Reader r(cursor);
    PlainMsg item;
    r.tag(TAG_MSG_PUB);
    item.from_pubkey = r.array<32>();
    item.sender = r.h256();
    item.channel = r.channel();
    item.fee = r.uint<Atoms>();
    item.nonce = r.uint<uint64_t>();
    item.payload = r.bytes16();
    item.sig = r.sig();
    return r.finish(cursor, std::move(item));
}

// Layout: tag 12, from_pubkey 32, from_addr 32, fee u128, nonce u64, from_enc_pub 32,
// to_enc_pub 32, aead_nonce 24, ciphertext (u16 length), u16 64 and sig (245 + n bytes).
template <>
std::expected<PrivMsg, WireErr> dec_v1<PrivMsg>(ByteView& cursor) {
    // The fixed fields and the two lengths make 245 bytes, so an item with an empty ciphertext is
    // the shortest that decodes.
    Reader r(cursor);
    PrivMsg item;
    r.tag(TAG_MSG_PRIV);
    item.from_pubkey = r.array<32>();
    item.from_addr = r.h256();
    item.fee = r.uint<Atoms>();
    item.nonce = r.uint<uint64_t>();
    item.from_enc_pub = r.array<32>();
    item.to_enc_pub = r.array<32>();
    item.aead_nonce = r.array<24>();
    item.ciphertext = r.bytes16();
    item.sig = r.sig();
    return r.finish(cursor, std::move(item));
}

}  // namespace varnok
