/*
 * Turns the saved addresses and per-address records into one flat byte string and back. The
 * encoder appends the fields in a fixed order, and the decoder consumes them in the same order
 * through a cursor that checks the remaining length before each read. The bytes carry no field
 * tags, so a change to the order or width of a field must be made on both sides.
 */
#include "p2p/peers/peerstrue.h"

#include <algorithm>

#include "wire.h"

namespace varnok {

namespace {

constexpr const char* PAST_END = "length or count runs past the end of the file";

void put_u32_le(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class FileReader {
public:
    explicit FileReader(ByteView b) : cur_(b) {}
    // A short read leaves both the cursor and `out` as they were. On success `out` is a view into
    // the caller's bytes, not a copy.
    bool take(size_t n, ByteView& out) {
        if (cur_.size() < n) return false;
        out = cur_.first(n);
        cur_ = cur_.subspan(n);
        return true;
    }
    // Width must be at most 8, or the shift would pass 63 bits. Bytes 2C 01 with width 2 give 0x2C
    // + 0x01 * 256 = 300.
    bool le(int width, uint64_t& v) {
        ByteView b;
        if (!take(static_cast<size_t>(width), b)) return false;
        v = 0;
        for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(b[i]) << (8 * i);
        return true;
    }
    std::expected<std::string, std::string> text() {
        uint64_t n = 0;
        ByteView b;
        // The length is compared as 64 bits before it is narrowed to size_t, so a huge value
        // cannot shrink into one that fits.
        if (!le(8, n) || n > cur_.size() || !take(static_cast<size_t>(n), b)) {
            return std::unexpected(std::string(PAST_END));
        }
        if (!is_utf8(b)) return std::unexpected(std::string("address text is not valid UTF-8"));
        return std::string(b.begin(), b.end());
    }
    size_t left() const { return cur_.size(); }

private:
    ByteView cur_;
};

}  // namespace

std::expected<Bytes, std::string> encode_peerstrue(const PeerTrueData& data) {
    Bytes out;
    auto text = [&](const std::string& s) -> bool {
        if (!is_utf8(as_bytes(s))) return false;
        put_u64(out, s.size());
        put_raw(out, as_bytes(s));
        return true;
    };
    put_u32_le(out, data.version);
    put_u64(out, data.saved.size());
    for (const std::string& s : data.saved) {
        if (!text(s)) return std::unexpected("saved address is not valid UTF-8");
    }
    put_u64(out, data.records.size());
    for (const PeerTrueInfo& r : data.records) {
        if (!text(r.addr)) return std::unexpected("record address is not valid UTF-8");
        put_u8(out, r.fails_in_row);
        put_u64(out, r.ok);
        put_u64(out, r.last_ok);
        put_u64(out, r.last_fail);
    }
    return out;
}

std::expected<PeerTrueData, std::string> decode_peerstrue(ByteView bytes) {
    if (bytes.size() < 12) {
        return std::unexpected("file of " + std::to_string(bytes.size()) +
                               " bytes is shorter than its 12-byte head");
    }
    FileReader r(bytes);
    PeerTrueData data;
    uint64_t v = 0;
    uint64_t n = 0;
    // The 12-byte check above covers this read and the next (4 + 8), which is why their results
    // are not tested.
    r.le(4, v);
    data.version = static_cast<uint32_t>(v);
    r.le(8, n);
    // Each saved text takes at least 8 bytes, each record at least 33.
    if (n > r.left() / 8) return std::unexpected(std::string(PAST_END));
    // Dividing the bytes left, instead of multiplying n, cannot overflow. With 80 bytes left a
    // count of 11 is refused before any memory is reserved for it.
    data.saved.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        auto t = r.text();
        if (!t) return std::unexpected(t.error());
        data.saved.push_back(std::move(*t));
    }
    // 33 is the smallest record: 8 for the text length, 1 for the failure count and 3 * 8 for the
    // rest.
    if (!r.le(8, n) || n > r.left() / 33) return std::unexpected(std::string(PAST_END));
    data.records.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        PeerTrueInfo rec;
        auto t = r.text();
        if (!t) return std::unexpected(t.error());
        rec.addr = std::move(*t);
        uint64_t fails = 0;
        if (!r.le(1, fails) || !r.le(8, rec.ok) || !r.le(8, rec.last_ok) ||
            !r.le(8, rec.last_fail)) {
            return std::unexpected(std::string(PAST_END));
        }
        rec.fails_in_row = static_cast<uint8_t>(fails);
        data.records.push_back(std::move(rec));
    }
    return data;
}

}  // namespace varnok
