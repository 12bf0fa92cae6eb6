/*
 * Reads flat JSON records of string members into wiped strings and builds such records as text.
 * read() runs nlohmann's SAX parser over a CountingIter; the parser reports each token to Sax,
 * which tracks nesting depth, matches values at depth 1 to schema fields and returns false to stop
 * at the first error. The iterator and Sax share one byte counter owned by read(), from which
 * error positions are worked out. object_member_names() runs the same parser with a handler that
 * keeps only names. On the way out, quote() makes one value into JSON text and pretty_object()
 * joins such values.
 */
#include "wallet/json_struct.h"

#include <cstdio>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>

#include "util/unicode.h"
#include "wallet/secret.h"

namespace varnok::json_struct {

namespace {

// The reader over text that may hold secrets: its strings (the current token among them) use
// storage that is wiped before release, and its record of the raw token is kept in WipedChar.
using SecretJson = nlohmann::basic_json<std::map, std::vector, SecretString>;

// Walks the text and records how many bytes the parser has consumed.
class CountingIter {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = WipedChar;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = WipedChar;

    // Needed beside the real constructor because iterators are expected to be
    // default-constructible; without a counter, advancing records nothing.
    CountingIter() = default;
    CountingIter(const char* p, const char* begin, size_t* consumed)
        : p_(p), begin_(begin), consumed_(consumed) {}
    reference operator*() const { return WipedChar(static_cast<unsigned char>(*p_)); }
    CountingIter& operator++() {
        ++p_;
        // The parser works on copies of the iterator, so the count is kept behind a pointer:
        // whichever copy advances updates the one counter that Sax reads.
        if (consumed_) *consumed_ = static_cast<size_t>(p_ - begin_);
        return *this;
    }
    CountingIter operator++(int) {
        CountingIter old = *this;
        ++*this;
        return old;
    }
    // Compares positions only, so an end iterator built with a null counter still matches the
    // advancing one.
    friend bool operator==(const CountingIter& a, const CountingIter& b) { return a.p_ == b.p_; }

private:
    const char* p_ = nullptr;
    const char* begin_ = nullptr;
    size_t* consumed_ = nullptr;
};

std::string position_suffix(std::string_view text, size_t consumed) {
    // The parser's own position can count the end of input as one more character read, which would
    // index past the text.
    if (consumed > text.size()) consumed = text.size();
    size_t line = 1;
    size_t column = 0;
    for (size_t i = 0; i < consumed; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The reader's message without the "; last read: '...'" part, which quotes the text read
// (in a wallet file, part of a seed phrase or a key).
std::string without_token(const std::string& message) {
    const std::string head = "; last read: '";
    size_t at = message.find(head);
    if (at == std::string::npos) return message;
    // The first opening mark and the last closing mark are taken, so a token that itself contains
    // "'; expected " is still cut whole. "bad; last read: 'x'; expected y" becomes "bad; expected
    // y": the +1 below skips the closing quote and keeps the semicolon. With no closing mark,
    // everything from the opening mark on is dropped.
    size_t expected = message.rfind("'; expected ");
    if (expected == std::string::npos || expected < at + head.size()) return message.substr(0, at);
    return message.substr(0, at) + message.substr(expected + 1);
}

// The reader's own text for a syntax error or a number out of range, cut so that none of
// what was read is quoted.
std::string reader_message(const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (ex.id == 406) return "number overflow";  // "... number overflow parsing '1e999'"
    // "[json.exception.parse_error.N] parse error at line L, column C: message"
    size_t at = what.find("parse error");
    // The search for ": " starts at "parse error" so that it finds the colon after the position,
    // not something in the bracketed prefix. Without a colon the whole text is kept and still goes
    // through without_token().
    size_t colon = what.find(": ", at == std::string::npos ? 0 : at);
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    std::string cut = without_token(message);
    // Both copies quote the text read.
    secure_zero(what);
    secure_zero(message);
    return cut;
}

// Seventeen significant digits are enough to tell any two doubles apart. A result that looks like
// an integer gets ".0", so 2.0 prints as "2.0" and not "2"; 1e22 prints as "1e+22" and is left
// alone because of its "e", and the "n" in the search set does the same for inf and nan.
std::string float_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// The value types nlohmann's SAX interface hands to a reader.
struct SaxTypes {
    using number_integer_t = SecretJson::number_integer_t;
    using number_unsigned_t = SecretJson::number_unsigned_t;
    using number_float_t = SecretJson::number_float_t;
    using string_t = SecretJson::string_t;
    using binary_t = SecretJson::binary_t;
};

// Parser callbacks that fill one slot per schema field. depth_ is 0 outside the record, 1 among
// its members and higher inside an ignored member. The text, schema, validator and counter are
// held by reference or pointer, so they must outlive this object.
class Sax : public SaxTypes {
public:
    Sax(std::string_view text, const Schema& schema, const Validator& validate,
        const size_t* consumed)
        : text_(text),
          schema_(schema),
          validate_(validate),
          consumed_(consumed),
          values_(schema.fields.size()),
          seen_(schema.fields.size(), false) {}
    // Values not handed out (reading failed part-way) may be secrets.
    ~Sax() {
        // After a successful read() the vector has been moved out and is empty here, so this wipes
        // only what a failed read had collected.
        for (auto& v : values_) {
            if (v) wipe_capacity(*v);
        }
    }

    bool null() {
        return scalar(Kind::Null, [] { return std::string("null"); });
    }
    bool boolean(bool v) {
        return scalar(Kind::Other,
                      [v] { return std::string("boolean `") + (v ? "true`" : "false`"); });
    }
    bool number_integer(number_integer_t v) {
        // Must live until scalar() returns: fail() reads the override while the message is built,
        // and the destructor clears it so that later errors use the plain byte count again.
        NumberPosition at(*this);
        return scalar(Kind::Other, [v] { return "integer `" + std::to_string(v) + "`"; });
    }
    bool number_unsigned(number_unsigned_t v) {
        NumberPosition at(*this);
        return scalar(Kind::Other, [v] { return "integer `" + std::to_string(v) + "`"; });
    }
    // Also instantiated by the binary formats' reader, which passes a plain std::string.
    template <class Text>
    bool number_float(number_float_t v, const Text&) {
        NumberPosition at(*this);
        return scalar(Kind::Other, [v] { return "floating point `" + float_text(v) + "`"; });
    }
    bool binary(binary_t&) {
        return scalar(Kind::Other, [] { return std::string("bytes"); });
    }
    bool string(string_t& s) {
        // Lets scalar() reach the text for checking and moving without a string parameter on each
        // kind of value. It is valid only during this call, hence the reset afterwards.
        pending_string_ = &s;
        // The value itself is never shown: it may be a seed phrase or a key.
        bool ok = scalar(Kind::String, [] { return std::string("string"); });
        pending_string_ = nullptr;
        return ok;
    }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k) {
        // Names inside a nested, ignored value must not select a field, even when they equal a
        // schema name.
        if (depth_ != 1) return true;
        // An unknown name leaves -1, which makes target_field() ignore the value that follows.
        current_ = -1;
        for (size_t i = 0; i < schema_.fields.size(); ++i) {
            if (schema_.fields[i].name == k) {
                // seen_ is set when a value is accepted, including null for a nullable field, so
                // {"a":null,"a":"x"} is refused as well. A repeated unknown name is let through.
                if (seen_[i]) {
                    return fail("duplicate field `" + std::string(schema_.fields[i].name) + "`");
                }
                current_ = static_cast<int>(i);
            }
        }
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) {
        // Keeps a message that fail() has already set. Here the position is the parser's own and
        // not the shared counter.
        if (error_.empty()) error_ = reader_message(ex) + position_suffix(text_, position);
        return false;
    }

    const std::string& error() const { return error_; }
    std::vector<std::optional<SecretString>>& values() { return values_; }
    const std::vector<bool>& seen() const { return seen_; }
    bool is_array() const { return top_ == Top::Array; }
    size_t elements() const { return elements_; }

private:
    enum class Kind { Null, String, Other };

    // The reader has looked one character past a number (unless the text ended with it);
    // errors about the number stand at its last digit.
    struct NumberPosition {
        Sax& sax;
        explicit NumberPosition(Sax& s) : sax(s) {
            // In "[12]" the parser has consumed all 4 bytes when it reports 12; the last byte is
            // "]", so the position becomes 3, the digit 2. In a bare "12" nothing follows the
            // number, the last byte is a digit, and the position stays 2.
            size_t c = *s.consumed_;
            bool ended_on_digit =
                c == s.text_.size() && c > 0 && s.text_[c - 1] >= '0' && s.text_[c - 1] <= '9';
            s.position_override_ = ended_on_digit || c == 0 ? c : c - 1;
        }
        ~NumberPosition() { sax.position_override_.reset(); }
    };
    enum class Top { None, Object, Array };

    bool fail(std::string message) {
        error_ =
            std::move(message) + position_suffix(text_, position_override_.value_or(*consumed_));
        return false;
    }

    std::string expected_text(int field) const {
        return field < 0 ? std::string(schema_.type_name) : std::string("a string");
    }

    // The field that a value at depth 1 fills, or -1 when it is ignored.
    int target_field() {
        // For arrays each call counts one element, so it must be called exactly once per value at
        // depth 1. Elements beyond the schema give -1 but are still counted, which lets close()
        // report the true length.
        if (top_ == Top::Object) return current_;
        size_t index = elements_++;
        return index < schema_.fields.size() ? static_cast<int>(index) : -1;
    }

    // Decides what to do with a value that is not an object or array. At depth 0 the whole text is
    // the wrong type, and below depth 1 the value belongs to an ignored member. At depth 1 a
    // target field takes a string, or null if nullable. The shown callback runs only when an error
    // text is needed.
    template <class Shown>
    bool scalar(Kind kind, const Shown& shown) {
        if (depth_ == 0) {
            return fail("invalid type: " + shown() + ", expected " + expected_text(-1));
        }
        if (depth_ > 1) return true;
        int field = target_field();
        if (field < 0) return true;
        const Field& f = schema_.fields[static_cast<size_t>(field)];
        if (kind == Kind::Null && f.nullable) {
            // The field counts as given, which satisfies required, but its slot stays nullopt.
            seen_[static_cast<size_t>(field)] = true;
            return true;
        }
        if (kind != Kind::String) {
            return fail("invalid type: " + shown() + ", expected " + expected_text(field));
        }
        // Checking comes before the move, so a refused string is not stored and the error position
        // is still that of this value.
        if (validate_) {
            if (auto err = validate_(static_cast<size_t>(field), *pending_string_)) {
                return fail(*err);
            }
        }
        seen_[static_cast<size_t>(field)] = true;
        // Moving hands over the parser's buffer instead of making another copy of a possible
        // secret.
        values_[static_cast<size_t>(field)] = std::move(*pending_string_);
        return true;
    }

    bool open(bool object) {
        if (depth_ == 0) {
            top_ = object ? Top::Object : Top::Array;
            depth_ = 1;
            return true;
        }
        // The depth test comes first so that target_field() does not count elements of nested
        // arrays. A field's value may not be an object or array; an ignored member's may, and is
        // then walked by depth alone.
        if (depth_ == 1 && target_field() >= 0) {
            return fail(std::string("invalid type: ") + (object ? "map" : "sequence") +
                        ", expected a string");
        }
        ++depth_;
        return true;
    }

    bool close() {
        // Completeness is checked only when the outermost bracket closes, since members may come
        // in any order and array elements are counted as they arrive.
        --depth_;
        if (depth_ == 0) {
            if (top_ == Top::Array) {
                bool too_short = false;
                // A short array is accepted if the fields left out at its end are all optional; a
                // long one is refused. With 3 fields and 4 elements the message says "invalid
                // length 4".
                for (size_t i = elements_; i < schema_.fields.size(); ++i) {
                    if (schema_.fields[i].required) too_short = true;
                }
                if (too_short || elements_ > schema_.fields.size()) {
                    return fail("invalid length " + std::to_string(elements_) + ", expected " +
                                std::string(schema_.type_name) + " with " +
                                std::to_string(schema_.fields.size()) + " elements");
                }
            } else {
                for (size_t i = 0; i < schema_.fields.size(); ++i) {
                    if (schema_.fields[i].required && !seen_[i]) {
                        return fail("missing field `" + std::string(schema_.fields[i].name) + "`");
                    }
                }
            }
        }
        return true;
    }

    std::string_view text_;
    const Schema& schema_;
    const Validator& validate_;
    const size_t* consumed_;
    std::vector<std::optional<SecretString>> values_;
    std::vector<bool> seen_;
    std::string error_;
    string_t* pending_string_ = nullptr;
    Top top_ = Top::None;
    int depth_ = 0;
    int current_ = -1;
    size_t elements_ = 0;
    std::optional<size_t> position_override_;
};

// Collects the member names of a top-level object; values are skipped unread.
class MemberNames : public SaxTypes {
public:
    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    template <class Text>
    bool number_float(number_float_t, const Text&) {
        return value();
    }
    bool binary(binary_t&) { return value(); }
    bool string(string_t&) { return value(); }
    bool start_object(std::size_t) {
        // Set only for the outermost value, to tell that the text is an object.
        if (depth_ == 0) object_ = true;
        ++depth_;
        return true;
    }
    // The old depth decides: an array at the top returns false and stops the parse, while one
    // inside a member is walked through.
    bool start_array(std::size_t) { return depth_++ > 0; }
    bool end_object() { return --depth_, true; }
    bool end_array() { return --depth_, true; }
    bool key(string_t& k) {
        // Repeated names are kept as often as they occur; nested names are left out.
        if (depth_ == 1) names.emplace_back(k.data(), k.size());
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }

    bool object_ = false;
    std::vector<std::string> names;

private:
    // A value with no enclosing object is refused by stopping the parse.
    bool value() const { return depth_ > 0; }
    int depth_ = 0;
};

}  // namespace

std::optional<std::vector<std::string>> object_member_names(std::string_view json) {
    MemberNames sax;
    bool ok = false;
    try {
        const char* b = json.data();
        ok = SecretJson::sax_parse(CountingIter(b, b, nullptr),
                                   CountingIter(b + json.size(), b, nullptr), &sax);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // Names gathered before a syntax error are dropped with the handler, so a caller gets either
    // the full list or nullopt.
    if (!ok || !sax.object_) return std::nullopt;
    return std::move(sax.names);
}

std::expected<std::vector<std::optional<SecretString>>, std::string> read(
    std::string_view json, const Schema& schema, const Validator& validate) {
    // Declared before the handler and the iterators because they keep pointers to it.
    size_t consumed = 0;
    Sax sax(json, schema, validate, &consumed);
    const char* b = json.data();
    CountingIter first(b, b, &consumed);
    CountingIter last(b + json.size(), b, nullptr);
    bool ok = false;
    try {
        ok = SecretJson::sax_parse(first, last, &sax);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (!ok) {
        // Covers a parse that stopped without any message from the handler.
        if (sax.error().empty()) return std::unexpected(std::string("invalid JSON"));
        return std::unexpected(sax.error());
    }
    return std::move(sax.values());
}

std::optional<std::string> quote(std::string_view text) {
    if (!unicode::valid_utf8(text)) return std::nullopt;
    // Sized up front so that no partial copy of a secret is left in a released buffer.
    std::string out;
    // The longest escape turns one byte into six characters, and the two quotes are added on top.
    // A letter and a 0x01 byte reserve 2 * 6 + 2 = 14 and use 9.
    out.reserve(text.size() * 6 + 2);
    out += '"';
    for (char ch : text) {
        // Unsigned, so that bytes of 0x80 and above are not taken for control characters by the
        // test below; they are copied as they stand, the UTF-8 check having passed.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Names are written between quotes without escaping, so a caller must pass names that need none;
// values must already be JSON text, such as quote() returns.
std::string pretty_object(const std::vector<std::pair<std::string_view, std::string>>& members) {
    // Three bytes cover "{" and "\n}". Each member adds up to 8 bytes of punctuation: 5 before the
    // name with the comma, 4 without it, and 3 after the name. One member a with value 1 reserves
    // 13 and uses 12.
    size_t size = 3;
    for (const auto& [name, value] : members) size += name.size() + value.size() + 8;
    std::string out;
    out.reserve(size);  // no growth: the values may be secrets
    out += '{';
    for (size_t i = 0; i < members.size(); ++i) {
        out += i == 0 ? "\n  \"" : ",\n  \"";
        out += members[i].first;
        out += "\": ";
        out += members[i].second;
    }
    out += members.empty() ? "}" : "\n}";
    return out;
}

}  // namespace varnok::json_struct
