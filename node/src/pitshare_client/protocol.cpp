/*
 * Translates between the pool's JSON lines and the program's own types. An incoming line enters
 * decode_server_line, which repairs its UTF-8 and trims it; Reader parses it into a JVal tree, and
 * decode_msg picks the message type by "op" and reads the members through Fields. Problems in
 * parsing and decoding are thrown as JErr and turned into error text in decode_server_line, so the
 * exception does not leave it. Outgoing lines are assembled as text, one JSON object and a newline
 * each. A received job goes through build_pool_preimage, which checks its hex fields and encodes
 * the header; the remaining helpers format text and numbers.
 */
#include "pitshare_client/protocol.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <vector>

#include "log/escape.h"
#include "log/log.h"

namespace varnok {

namespace {

// --- a small strict JSON reader: one value, duplicate keys refused, positions kept ---
//
// Only what the messages read is kept: the members with a known key of the message object
// and of the objects directly inside it. Everything else is checked as strictly (syntax,
// duplicate keys, number range) but dropped as it is read, so that a line costs a bounded
// multiple of its size however it is shaped: arrays keep no elements, and skipped strings
// are not copied.

struct JMember;

// One parsed value; t tells which of the other fields has a meaning. A string or object that was
// skipped keeps its type, but its s or obj stays empty.
struct JVal {
    enum class T : uint8_t { Null, Bool, UInt, Int, Float, Str, Arr, Obj };
    T t = T::Null;
    bool b = false;
    // Only the member chosen by t may be read: u for UInt, i for Int, d for Float.
    union {
        uint64_t u = 0;
        int64_t i;
        double d;
    };
    std::string s;
    std::vector<JMember> obj;  // kept members only
    size_t end = 0;            // offset just past the value
};

// Holds a JVal by value, so it has to be defined after it; JVal gets by with the forward
// declaration because a vector may name an incomplete element type.
struct JMember {
    std::string key;
    JVal value;
};

// Thrown by Reader, Fields and the decoders. It does not derive from std::exception, so only a
// handler for this type or a catch-all stops it.
struct JErr {
    std::string desc;
    size_t pos;  // bytes consumed when the problem was seen
};

// Bounds the recursion of value, object and array, and so the stack used. The outermost container
// has depth 0, so 128 nested containers pass and the 129th is refused.
constexpr int MAX_DEPTH = 128;
// Objects at these depths keep their known members: the message, and the job inside it.
constexpr int KEPT_DEPTHS = 2;

// One list serves both kept depths. A field that a decoder reads must be listed here too, or
// Reader drops it and the decoder reports it as missing though the line has it.
bool known_key(std::string_view key) {
    static constexpr std::string_view KEYS[] = {"op",
                                                "session",
                                                "job",
                                                "job_id",
                                                "version",
                                                "height",
                                                "prev_hash_be_hex",
                                                "timestamp",
                                                "target_be_hex",
                                                "extra_ascii32",
                                                "miner_addr_hex32",
                                                "merkle_tx_be_hex",
                                                "merkle_pub_be_hex",
                                                "merkle_priv_be_hex",
                                                "share_target_be_hex",
                                                "share_diff",
                                                "kind",
                                                "credit_diff1",
                                                "round_id",
                                                "code",
                                                "message"};
    return std::find(std::begin(KEYS), std::end(KEYS), key) != std::end(KEYS);
}

// A recursive descent parser over a view of the text, which must outlive it. p_ moves forward
// only, except where key() goes back to decode a key, and the first problem throws. An instance
// reads one document.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    JVal document() {
        skip_ws();
        JVal v = value(0, true);
        skip_ws();
        // Error positions count bytes consumed, so an offending byte that was only looked at is
        // included with + 1.
        if (p_ != s_.size()) fail("trailing characters", p_ + 1);
        return v;
    }

private:
    [[noreturn]] void fail(std::string desc, size_t pos) { throw JErr{std::move(desc), pos}; }

    void skip_ws() {
        while (p_ < s_.size() &&
               (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r'))
            ++p_;
    }

    // Checks only the word itself: in nullx it takes null, and the caller then refuses the x as a
    // missing separator or trailing text.
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // `keep`: the value is read by a message (its text and, at the kept depths, its members).
    JVal value(int depth, bool keep) {
        if (p_ >= s_.size()) fail("EOF while parsing a value", p_);
        JVal v;
        const char c = s_[p_];
        if (c == '{' || c == '[') {
            if (depth >= MAX_DEPTH) fail("recursion limit exceeded", p_ + 1);
            // In {"job":{"job_id":"7"}} the outer object has depth 0 and the job depth 1, so both
            // keep their known members. An object at depth 2, or under an unknown key, is parsed
            // in full but keeps nothing.
            c == '{' ? object(v, depth, keep && depth < KEPT_DEPTHS) : array(v, depth);
        } else if (c == '"') {
            v.t = JVal::T::Str;
            string(keep ? &v.s : nullptr);
        } else if (literal("null")) {
            v.t = JVal::T::Null;
        } else if (literal("true")) {
            v.t = JVal::T::Bool, v.b = true;
        } else if (literal("false")) {
            v.t = JVal::T::Bool, v.b = false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            number(v);
        } else {
            fail("expected value", p_ + 1);
        }
        // Set before any following whitespace is skipped, so type errors point at the end of the
        // value itself.
        v.end = p_;
        return v;
    }

    // The key as read: a view of the text when it has no escapes, else its decoded copy.
    std::string_view key(std::deque<std::string>& decoded) {
        const size_t start = p_;
        const std::string_view raw = string(nullptr);
        if (raw.find('\\') == std::string_view::npos) return raw;
        p_ = start;
        decoded.emplace_back();
        string(&decoded.back());
        return decoded.back();
    }

    void object(JVal& v, int depth, bool keep_members) {
        v.t = JVal::T::Obj;
        ++p_;
        skip_ws();
        // The empty object is settled here, before the loop. Inside the loop a comma must be
        // followed by another key, so {"a":1,} is refused.
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return;
        }
        // Holds unknown keys as well, so a repeated key is refused even when its value would be
        // dropped. The views point into the text or into decoded.
        std::unordered_set<std::string_view> seen;
        // A deque leaves existing elements in place when it grows at the end. In a vector the
        // strings could move, and the views in seen would dangle.
        std::deque<std::string> decoded;
        for (;;) {
            skip_ws();
            if (p_ >= s_.size()) fail("EOF while parsing an object", p_);
            if (s_[p_] != '"') fail("key must be a string", p_ + 1);
            const std::string_view k = key(decoded);
            if (!seen.insert(k).second) fail("duplicate field `" + std::string(k) + "`", p_);
            skip_ws();
            if (p_ >= s_.size()) fail("EOF while parsing an object", p_);
            if (s_[p_] != ':') fail("expected `:`", p_ + 1);
            ++p_;
            skip_ws();
            const bool kept = keep_members && known_key(k);
            JVal item = value(depth + 1, kept);
            if (kept) v.obj.push_back(JMember{std::string(k), std::move(item)});
            skip_ws();
            if (p_ >= s_.size()) fail("EOF while parsing an object", p_);
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == '}') {
                ++p_;
                return;
            }
            fail("expected `,` or `}`", p_ + 1);
        }
    }

    // No message reads an array's elements: they are checked and dropped.
    void array(JVal& v, int depth) {
        v.t = JVal::T::Arr;
        ++p_;
        skip_ws();
        // As with objects, only an array with nothing in it may close here; in [1,] the loop asks
        // for a value and fails at the bracket.
        if (p_ < s_.size() && s_[p_] == ']') {
            ++p_;
            return;
        }
        for (;;) {
            skip_ws();
            (void)value(depth + 1, false);
            skip_ws();
            if (p_ >= s_.size()) fail("EOF while parsing a list", p_);
            if (s_[p_] == ',') {
                ++p_;
                continue;
            }
            if (s_[p_] == ']') {
                ++p_;
                return;
            }
            fail("expected `,` or `]`", p_ + 1);
        }
    }

    // Reads exactly four hex digits of either case, first digit highest: 00e9 gives 0xE9. The
    // length test comes first, so the loop needs no bounds check of its own.
    unsigned hex4() {
        if (p_ + 4 > s_.size()) fail("EOF while parsing a string", s_.size());
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[p_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= unsigned(c - 'A' + 10);
            else
                fail("invalid escape", p_);
        }
        return v;
    }

    // Writes nothing when the string is being skipped. Surrogates do not reach it, since the
    // caller has joined or refused them. 0xE9 falls in the two byte range and becomes C3 A9.
    static void put_utf8(std::string* out, unsigned cp) {
        if (!out) return;
        if (cp < 0x80) {
            *out += char(cp);
        } else if (cp < 0x800) {
            *out += char(0xC0 | (cp >> 6)), *out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += char(0xE0 | (cp >> 12)), *out += char(0x80 | ((cp >> 6) & 0x3F));
            *out += char(0x80 | (cp & 0x3F));
        } else {
            *out += char(0xF0 | (cp >> 18)), *out += char(0x80 | ((cp >> 12) & 0x3F));
            *out += char(0x80 | ((cp >> 6) & 0x3F)), *out += char(0x80 | (cp & 0x3F));
        }
    }

    // Reads one string; its decoded text goes to `out` when given. Returns the raw text
    // between the quotes.
    std::string_view string(std::string* out) {
        // The caller has already seen the quote at p_.
        ++p_;  // opening quote
        const size_t start = p_;
        for (;;) {
            if (p_ >= s_.size()) fail("EOF while parsing a string", p_);
            // Unsigned, because with a signed char the bytes from 0x80 up would be negative and
            // fall under the control character test below.
            const auto c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') return s_.substr(start, p_ - 1 - start);
            if (c < 0x20)
                fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
            if (c != '\\') {
                if (out) *out += char(c);
                continue;
            }
            if (p_ >= s_.size()) fail("EOF while parsing a string", p_);
            const char e = s_[p_++];
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF)
                        fail("lone leading surrogate in hex escape", p_);
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A high surrogate has no meaning alone: the next escape must follow at
                        // once and hold the low half.
                        if (s_.substr(p_, 2) != "\\u") fail("unexpected end of hex escape", p_);
                        p_ += 2;
                        const unsigned lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF)
                            fail("lone leading surrogate in hex escape", p_);
                        // Each half carries ten bits. For D83D DE00 the parts are 0x3D << 10 =
                        // 0xF400 and 0x200, and with 0x10000 added the result is 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    // The character is already written, so the single-byte append after the switch
                    // must be passed over.
                    continue;
                }
                default:
                    fail("invalid escape", p_);
            }
            if (out) *out += plain;
        }
    }

    // The decimal exponent of the number's first significant digit (0 for 1 to 9.99...),
    // saturated; for a text that holds no such digit, 0.
    static int64_t magnitude(std::string_view text) {
        // Lets number() tell underflow from overflow, since from_chars reports both as out of
        // range. 1e-400 gives -400 and 1e400 gives 400. The position of the digit counts as well:
        // 0.001e5 has its first nonzero digit at -3, so the result is 2.
        const size_t e = text.find_first_of("eE");
        const std::string_view mant = text.substr(0, e);
        int64_t exp = 0;
        if (e != std::string_view::npos) {
            std::string_view x = text.substr(e + 1);
            const bool neg = !x.empty() && x[0] == '-';
            if (!x.empty() && (x[0] == '-' || x[0] == '+')) x.remove_prefix(1);
            // Capping at INT64_MAX / 100 leaves room for the next multiplication by ten and for
            // adding the digit's position, so an exponent of any length cannot overflow.
            for (char c : x) exp = std::min<int64_t>(exp * 10 + (c - '0'), INT64_MAX / 100);
            if (neg) exp = -exp;
        }
        const size_t dot = mant.find('.');
        const size_t int_end = dot == std::string_view::npos ? mant.size() : dot;
        for (size_t i = 0; i < mant.size(); ++i) {
            // Skips the sign, the dot and zeros.
            if (mant[i] < '1' || mant[i] > '9') continue;
            const int64_t pos = i < int_end ? static_cast<int64_t>(int_end - i - 1)
                                            : -static_cast<int64_t>(i - int_end);
            return exp + pos;
        }
        return 0;
    }

    // Checks the grammar by hand, then converts. Text without fraction or exponent becomes UInt,
    // or Int when it starts with a minus, and anything else becomes Float.
    void number(JVal& v) {
        const size_t start = p_;
        bool is_int = true;
        if (s_[p_] == '-') ++p_;
        auto digits = [&] {
            const size_t d0 = p_;
            while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
            return p_ - d0;
        };
        // A leading zero stands alone: from 01 only the 0 is taken, and the 1 left over is refused
        // by whoever asked for the value.
        if (p_ < s_.size() && s_[p_] == '0') {
            ++p_;
        } else if (digits() == 0) {
            fail("invalid number", p_ + 1);
        }
        if (p_ < s_.size() && s_[p_] == '.') {
            is_int = false;
            ++p_;
            if (digits() == 0) fail("invalid number", p_ + 1);
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            is_int = false;
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (digits() == 0) fail("invalid number", p_ + 1);
        }
        const std::string_view text = s_.substr(start, p_ - start);
        // An integer too large for 64 bits is not an error here. 18446744073709551616 falls
        // through to the double below and becomes a Float, which Fields::uint then refuses by
        // type.
        if (is_int) {
            if (text[0] == '-') {
                int64_t i = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), i);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                    v.t = JVal::T::Int, v.i = i;
                    return;
                }
            } else {
                uint64_t u = 0;
                auto r = std::from_chars(text.data(), text.data() + text.size(), u);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
                    v.t = JVal::T::UInt, v.u = u;
                    return;
                }
            }
        }
        double d = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), d);
        if (r.ec == std::errc::result_out_of_range && magnitude(text) < 0) {
            // Too small for a double (1e-400): zero, as a reader that rounds would give.
            d = text[0] == '-' ? -0.0 : 0.0;
        } else if (r.ec != std::errc() || !std::isfinite(d)) {
            fail("number out of range", p_);
        }
        v.t = JVal::T::Float, v.d = d;
    }

    std::string_view s_;
    // Offset of the next unread byte, from 0 to s_.size().
    size_t p_ = 0;
};

// Without a precision to_chars writes the fewest digits that read back as the same double, at
// times in exponent form: 100000 gives 1e+05. The buffer is larger than any such text.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Names the type found, and for scalars the value, for use in a type error.
std::string describe(const JVal& v) {
    switch (v.t) {
        case JVal::T::Null:
            return "null";
        case JVal::T::Bool:
            return v.b ? "boolean `true`" : "boolean `false`";
        case JVal::T::UInt:
            return "integer `" + std::to_string(v.u) + "`";
        case JVal::T::Int:
            return "integer `" + std::to_string(v.i) + "`";
        case JVal::T::Float:
            return "floating point `" + shortest(v.d) + "`";
        case JVal::T::Str:
            return "string \"" + v.s + "\"";
        case JVal::T::Arr:
            return "sequence";
        case JVal::T::Obj:
            return "map";
    }
    return "value";
}

[[noreturn]] void wrong_type(const JVal& v, std::string_view expected) {
    throw JErr{"invalid type: " + describe(v) + ", expected " + std::string(expected), v.end};
}

// Fields of one JSON object.
class Fields {
public:
    explicit Fields(const JVal& obj) : obj_(obj) {}

    // Returns null when the key is absent. The first match is the only one, because Reader refuses
    // duplicates. The pointer leads into the parsed tree and is valid as long as that is.
    const JVal* find(std::string_view key) const {
        for (const auto& kv : obj_.obj)
            if (kv.key == key) return &kv.value;
        return nullptr;
    }
    const JVal& need(std::string_view key) const {
        const JVal* v = find(key);
        // An absent field has no place of its own, so the error points to the end of the object
        // that lacks it.
        if (!v) throw JErr{"missing field `" + std::string(key) + "`", obj_.end};
        return *v;
    }
    std::string str(std::string_view key) const { return as_str(need(key)); }
    // Absent and null both give nullopt; a value of another type is still an error.
    std::optional<std::string> opt_str(std::string_view key) const {
        const JVal* v = find(key);
        if (!v || v->t == JVal::T::Null) return std::nullopt;
        return as_str(*v);
    }
    double f64(std::string_view key) const { return as_f64(need(key)); }
    std::optional<double> opt_f64(std::string_view key) const {
        const JVal* v = find(key);
        if (!v || v->t == JVal::T::Null) return std::nullopt;
        return as_f64(*v);
    }
    // Takes integers without a sign up to max; name appears only in the error text. With the u32
    // limit 4294967296 is an invalid value, while 5.0 is a Float and so a wrong type.
    uint64_t uint(std::string_view key, uint64_t max, std::string_view name) const {
        const JVal& v = need(key);
        if (v.t == JVal::T::UInt) {
            if (v.u <= max) return v.u;
            throw JErr{"invalid value: integer `" + std::to_string(v.u) + "`, expected " +
                           std::string(name),
                       v.end};
        }
        if (v.t == JVal::T::Int)
            throw JErr{"invalid value: integer `" + std::to_string(v.i) + "`, expected " +
                           std::string(name),
                       v.end};
        wrong_type(v, name);
    }

    static std::string as_str(const JVal& v) {
        if (v.t != JVal::T::Str) wrong_type(v, "a string");
        return v.s;
    }
    // Takes any of the three number types. Integers above 2^53 may be rounded to the nearest
    // double.
    static double as_f64(const JVal& v) {
        if (v.t == JVal::T::UInt) return double(v.u);
        if (v.t == JVal::T::Int) return double(v.i);
        if (v.t == JVal::T::Float) return v.d;
        wrong_type(v, "f64");
    }

private:
    const JVal& obj_;
};

// The hash fields are taken as plain text here; their hex and length are checked later, in
// build_pool_preimage. Fields are read in this order, so the first bad one is the one reported.
PoolJob decode_job(const JVal& v) {
    if (v.t != JVal::T::Obj) wrong_type(v, "struct Job");
    Fields f(v);
    PoolJob j;
    j.job_id = f.str("job_id");
    // The cast loses nothing, since uint has already refused values above UINT32_MAX.
    j.version = static_cast<uint32_t>(f.uint("version", UINT32_MAX, "u32"));
    j.height = f.uint("height", UINT64_MAX, "u64");
    j.prev_hash_be_hex = f.str("prev_hash_be_hex");
    j.timestamp = f.uint("timestamp", UINT64_MAX, "u64");
    j.target_be_hex = f.str("target_be_hex");
    j.extra_ascii32 = f.str("extra_ascii32");
    j.miner_addr_hex32 = f.str("miner_addr_hex32");
    j.merkle_tx_be_hex = f.str("merkle_tx_be_hex");
    j.merkle_pub_be_hex = f.str("merkle_pub_be_hex");
    j.merkle_priv_be_hex = f.str("merkle_priv_be_hex");
    j.share_target_be_hex = f.opt_str("share_target_be_hex");
    j.share_diff = f.opt_f64("share_diff");
    return j;
}

// The whole object is parsed before this runs, so "op" may stand anywhere in it. Members that the
// chosen message does not use are ignored, which lets {"op":"pong","x":1} pass.
ServerMsg decode_msg(const JVal& v) {
    if (v.t != JVal::T::Obj) wrong_type(v, "internally tagged enum ServerMsg");
    Fields f(v);
    const JVal& op = f.need("op");
    if (op.t != JVal::T::Str) wrong_type(op, "variant identifier");
    if (op.s == "welcome") return MsgWelcome{f.str("session")};
    if (op.s == "job") return MsgJob{decode_job(f.need("job"))};
    if (op.s == "setdifficulty") {
        MsgSetDifficulty m;
        m.job_id = f.str("job_id");
        m.share_target_be_hex = f.str("share_target_be_hex");
        m.share_diff = f.f64("share_diff");
        return m;
    }
    if (op.s == "pong") return MsgPong{};
    if (op.s == "accepted") {
        MsgAccepted m;
        m.kind = f.str("kind");
        m.credit_diff1 = f.opt_f64("credit_diff1");
        m.round_id = f.opt_str("round_id");
        return m;
    }
    if (op.s == "error") return MsgError{f.str("code"), f.str("message")};
    throw JErr{"unknown variant `" + op.s +
                   "`, expected one of `welcome`, `job`, `setdifficulty`, `pong`, `accepted`, "
                   "`error`",
               op.end};
}

// Also strips vertical tab and form feed, which Reader does not accept as whitespace. The result
// is a view into the argument.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Columns count bytes since the last newline, not characters, and lines start at 1. pos may lie
// one past the end, as it does for errors at p_ + 1, hence the second bound.
std::string at_position(std::string_view text, size_t pos) {
    size_t line = 1, col = 0;
    for (size_t i = 0; i < pos && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(col);
}

// Adds the quotes and escapes what JSON forbids inside them. Bytes from 0x80 up pass unchanged, so
// UTF-8 input stays UTF-8.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\b') {
            out += "\\b";
        } else if (c == '\f') {
            out += "\\f";
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

}  // namespace

// The newline ends the frame, and json_string escapes line breaks in the login, so the message
// stays on one line. POOL_AGENT goes in unescaped and must hold no quote, backslash or control
// character.
std::string encode_hello(std::string_view login) {
    return "{\"account\":" + json_string(login) + ",\"agent\":\"" + std::string(POOL_AGENT) +
           "\",\"op\":\"hello\"}\n";
}

std::string encode_submit(uint64_t nonce) {
    return "{\"nonce\":" + std::to_string(nonce) + ",\"op\":\"submit\"}\n";
}

// JSON has no form for infinity or NaN, so either is sent as 0.0.
std::string encode_telemetry(double hashes_per_sec) {
    std::string num = std::isfinite(hashes_per_sec) ? shortest(hashes_per_sec) : "0";
    // The exponent without its "+" and leading zeros: 1e+05 becomes 1e5, 1e-07 becomes 1e-7.
    if (size_t e = num.find('e'); e != std::string::npos) {
        // After an e there is at least one character, so the index is valid.
        if (num[e + 1] == '+') num.erase(e + 1, 1);
        const size_t digits = num[e + 1] == '-' ? e + 2 : e + 1;
        while (num.size() > digits + 1 && num[digits] == '0') num.erase(digits, 1);
    }
    // Keeps the number recognisable as floating point: 1500 becomes 1500.0, while 0.5 and 1e5 stay
    // as they are.
    if (num.find_first_of(".e") == std::string::npos) num += ".0";
    return "{\"hashrate_hs\":" + num + ",\"op\":\"telemetry\"}\n";
}

// Has three outcomes: a message, nullopt for a blank line, or an error text. The error quotes the
// trimmed line whole and unescaped, and its position counts from the start of that trimmed text.
std::expected<std::optional<ServerMsg>, std::string> decode_server_line(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string text;
    // The round trip through ICU replaces malformed UTF-8 with U+FFFD, so Reader and the error
    // text see valid UTF-8.
    icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())))
        .toUTF8String(text);
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::optional<ServerMsg>();
    try {
        Reader reader(trimmed);
        const JVal doc = reader.document();
        return std::optional<ServerMsg>(decode_msg(doc));
    } catch (const JErr& e) {
        return std::unexpected("bad server frame: " + e.desc + at_position(trimmed, e.pos) +
                               "; line=" + std::string(trimmed));
    }
}

std::expected<H256, std::string> parse_be_hash_hex(std::string_view field, std::string_view text) {
    // Whitespace goes first, or a prefix behind it would not be found. Repeated prefixes are
    // removed as well, so 0x0xab is read as ab.
    std::string_view t = trim(text);
    while (t.starts_with("0x")) t.remove_prefix(2);
    while (t.starts_with("0X")) t.remove_prefix(2);
    auto bytes = from_hex(t);
    if (!bytes) return std::unexpected("decode hex for " + std::string(field));
    if (bytes->size() == 32) return H256::from_slice(*bytes);
    // For a big-endian number the last 32 of 64 bytes are the low-order half. Any other length is
    // an error.
    if (bytes->size() == 64) {
        POOL_WARN_FOR(POOL_SERVER_KEY,
                      std::string(field) +
                          " is 64 bytes (512-bit); taking the last 32 bytes for compatibility");
        return H256::from_slice(ByteView(bytes->data() + 32, 32));
    }
    return std::unexpected(std::string(field) + ": expected 32 bytes, got " +
                           std::to_string(bytes->size()));
}

// Compares against fixed ranges, so the locale plays no part and capital letters are refused. The
// exact length is what the 32 byte copy in build_pool_preimage relies on.
bool valid_extra_ascii32(std::string_view extra) {
    if (extra.size() != 32) return false;
    for (char c : extra)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::expected<PoolPreimage, std::string> build_pool_preimage(const PoolJob& job) {
    // The order here fixes the indices into parsed used below: 0 is the target, 1 the previous
    // hash, 2 the miner, and 3 to 5 the merkle values. Moving an entry without its index would put
    // a hash into the wrong header field.
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"target_be_hex", &job.target_be_hex},
        {"prev_hash_be_hex", &job.prev_hash_be_hex},
        {"miner_addr_hex32", &job.miner_addr_hex32},
        {"merkle_tx_be_hex", &job.merkle_tx_be_hex},
        {"merkle_pub_be_hex", &job.merkle_pub_be_hex},
        {"merkle_priv_be_hex", &job.merkle_priv_be_hex},
    };
    H256 parsed[6];
    for (int i = 0; i < 6; ++i) {
        auto h = parse_be_hash_hex(fields[i].first, *fields[i].second);
        if (!h) return std::unexpected(h.error());
        parsed[i] = *h;
    }
    if (!valid_extra_ascii32(job.extra_ascii32))
        return std::unexpected(std::string("extra must be exactly 32 chars [a-z0-9]"));
    PoolPreimage out;
    out.block_target = parsed[0];
    // Unlike the six fields above, a bad share target does not fail the job: it is logged and
    // out.share_target keeps its initial state.
    if (job.share_target_be_hex) {
        auto s = parse_be_hash_hex("share_target_be_hex", *job.share_target_be_hex);
        if (s)
            out.share_target = *s;
        else
            POOL_WARN_FOR(POOL_SERVER_KEY, "bad share_target_be_hex: " + s.error());
    }
    Header h;
    h.version = job.version;
    h.height = job.height;
    h.prev_hash = parsed[1];
    h.timestamp = job.timestamp;
    h.target = parsed[0];
    // The job carries no nonce, so the header is encoded with zero in its place.
    h.nonce = 0;
    std::memcpy(h.extra.data(), job.extra_ascii32.data(), 32);
    h.miner = parsed[2];
    h.merkle_tx = parsed[3];
    h.merkle_pub = parsed[4];
    h.merkle_priv = parsed[5];
    out.bytes = encode_pow_v1(h);
    return out;
}

// Cuts first and escapes afterwards, so the limit counts raw bytes, an escape sequence is not
// split, and the result may be longer than LOG_TEXT_MAX.
std::string log_outside_text(std::string_view outside) {
    if (outside.size() <= LOG_TEXT_MAX) return escape_control(outside);
    // outside[cut] exists, because the text is longer than the limit. If the limit falls before
    // the last byte of E2 82 AC, cut moves back two places to E2 and the character is left out
    // whole.
    size_t cut = LOG_TEXT_MAX;
    // Not inside a character: back to the start of the one the cut would split.
    while (cut > LOG_TEXT_MAX - 3 && (static_cast<unsigned char>(outside[cut]) & 0xC0) == 0x80)
        --cut;
    // Three steps back without finding a first byte means this is not valid UTF-8, so there is no
    // character to keep whole and the full limit applies.
    if ((static_cast<unsigned char>(outside[cut]) & 0xC0) == 0x80) cut = LOG_TEXT_MAX;
    return escape_control(outside.substr(0, cut)) + "... (cut; " + std::to_string(outside.size()) +
           " bytes in all)";
}

std::string plain_number(double v) {
    // Below 9.0e15, which is under 2^53, the cast to an integer is exact: 1500.0 prints as 1500.
    // Infinity and NaN fail the first test and go to to_chars.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9.0e15) {
        return std::to_string(static_cast<int64_t>(v));
    }
    // Fixed notation writes out every zero. The largest double has 309 digits before the point and
    // the smallest needs 324 places after it, so 400 bytes are enough.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

}  // namespace varnok
