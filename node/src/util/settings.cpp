/*
 * Turns environment variables into typed values: env_utf8_value supplies the text, white space is
 * trimmed, and the rest is parsed or replaced by the default.
 */
#include "util/settings.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "util/environment.h"
#include "util/parse.h"
#include "util/unicode.h"

namespace varnok {

namespace {

std::string lower_full(std::string_view text) {
    // The root locale keeps the result independent of the machine's language settings.
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

uint64_t env_u64(const char* name, uint64_t def) {
    auto value = env_utf8_value(name);
    if (!value) return def;
    return parse_decimal_u64(unicode::trim(*value)).value_or(def);
}

bool env_bool(const char* name, bool def) {
    auto value = env_utf8_value(name);
    if (!value) return def;
    std::string v = lower_full(unicode::trim(*value));
    // Once the variable is set, def no longer counts: other text, "no" or an empty value included,
    // reads as false.
    return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

std::optional<std::string> env_string(const char* name) {
    auto value = env_utf8_value(name);
    if (!value) return std::nullopt;
    std::string_view t = unicode::trim(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::vector<uint64_t> env_u64_list(const char* name, const std::vector<uint64_t>& def) {
    auto value = env_utf8_value(name);
    if (!value) return def;
    std::vector<uint64_t> out;
    std::string_view rest = *value;
    while (true) {
        size_t cut = rest.find_first_of(",; \t\n");
        // After the last separator cut is npos and substr takes the whole rest. "5,, 10;0" gives 5
        // and 10: empty pieces and zeros are dropped.
        std::string_view piece = unicode::trim(rest.substr(0, cut));
        if (auto n = parse_decimal_u64(piece); n && *n != 0) {
            out.push_back(std::min(*n, ENV_LIST_ITEM_MAX));
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return out.empty() ? def : out;
}

std::optional<std::string> TextSetting::get() const {
    auto value = env_string(name);
    // A blank variable takes the default too, since env_string gives nullopt for it. The null test
    // must come first, as a std::string cannot be made from null.
    if (!value && def != nullptr) return std::string(def);
    return value;
}

}  // namespace varnok
