/*
 * Takes typed arguments out of a command's JSON object and words the error when one is absent or
 * of the wrong type. The readers share one path: lookup finds the value or reports its absence,
 * the reader checks the type, and found_text describes what was there instead. Results come back
 * as std::expected, with arg_error putting each reason into the same frame.
 */
#include "lib/args.h"

namespace varnok::app {

namespace {

using nlohmann::json;

// What a mismatching value is, in the words of the argument errors: an integer out of the
// range of an integer argument is a wrong value, everything else a wrong type.
std::string found_text(const json& v, bool integer_expected = false) {
    switch (v.type()) {
        case json::value_t::null: return "invalid type: null";
        case json::value_t::boolean: return "invalid type: boolean `" + v.dump() + "`";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            // The wording depends on the reader: -1 for a u32 argument gives "invalid value:
            // integer `-1`", while 5 for a text argument gives "invalid type: integer `5`".
            return (integer_expected ? "invalid value: integer `" : "invalid type: integer `") +
                   v.dump() + "`";
        case json::value_t::number_float: return "invalid type: floating point `" + v.dump() + "`";
        // dump() keeps the JSON quotes and escapes, so a line break inside the string appears as
        // \n in the message.
        case json::value_t::string: return "invalid type: string " + v.dump();
        case json::value_t::array: return "invalid type: sequence";
        case json::value_t::object: return "invalid type: map";
        case json::value_t::binary: return "invalid type: byte array";
        case json::value_t::discarded: break;
    }
    return "invalid type: unknown";
}

// The value under `key`, or the error of an absent key or of a bytes payload.
std::expected<const json*, std::string> lookup(const json& args, std::string_view cmd,
                                               std::string_view key, bool required) {
    // A binary value has no keys to search, so this is an error even for an optional argument.
    if (args.is_binary()) {
        return std::unexpected(arg_error(
            cmd, key,
            "command " + std::string(cmd) + " expected a value for key " + std::string(key) +
                " but the IPC call used a bytes payload"));
    }
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return &*it;
    }
    // A null pointer without an error means "absent but optional", so only callers passing
    // required = false have to test for it. Arguments that are not an object, such as an array,
    // also end up here and count as lacking the key.
    if (!required) return nullptr;
    return std::unexpected(arg_error(
        cmd, key, "command " + std::string(cmd) + " missing required key " + std::string(key)));
}

}  // namespace

std::string arg_error(std::string_view cmd, std::string_view key, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
           "`: " + std::string(reason);
}

std::expected<std::string, std::string> arg_text(const json& args, std::string_view cmd,
                                                 std::string_view key) {
    auto v = lookup(args, cmd, key, true);
    if (!v) return std::unexpected(v.error());
    if (!(*v)->is_string()) {
        return std::unexpected(arg_error(cmd, key, found_text(**v) + ", expected a string"));
    }
    return (*v)->get<std::string>();
}

bool has_line_break(std::string_view text) {
    // The explicit length 3 keeps the NUL in the set; a view made from the bare literal would stop
    // before it and search for CR and LF only.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string line_break_error(std::string_view cmd, std::string_view key) {
    return arg_error(cmd, key, "line breaks are not allowed");
}

std::expected<std::string, std::string> arg_line(const json& args, std::string_view cmd,
                                                 std::string_view key) {
    auto text = arg_text(args, cmd, key);
    if (text && has_line_break(*text)) return std::unexpected(line_break_error(cmd, key));
    return text;
}

std::expected<uint32_t, std::string> arg_u32(const json& args, std::string_view cmd,
                                             std::string_view key) {
    auto v = lookup(args, cmd, key, true);
    if (!v) return std::unexpected(v.error());
    const json& j = **v;
    // The reader keeps a number with a fraction or an exponent as floating point, also 1.0.
    if (j.is_number_unsigned() && j.get<uint64_t>() <= UINT32_MAX) {
        return static_cast<uint32_t>(j.get<uint64_t>());
    }
    // A value built in code rather than read from text may be a signed integer.
    if (j.is_number_integer() && !j.is_number_unsigned() && j.get<int64_t>() >= 0 &&
        j.get<int64_t>() <= int64_t{UINT32_MAX}) {
        return static_cast<uint32_t>(j.get<int64_t>());
    }
    // Reached by -1 and 4294967296, reported as an invalid value, and by 1.0, reported as an
    // invalid type.
    return std::unexpected(arg_error(cmd, key, found_text(j, true) + ", expected u32"));
}

std::expected<std::optional<bool>, std::string> arg_opt_bool(const json& args,
                                                             std::string_view cmd,
                                                             std::string_view key) {
    auto v = lookup(args, cmd, key, false);
    if (!v) return std::unexpected(v.error());
    // The pointer is null for an absent key and must be tested before it is dereferenced. An
    // explicit null gives the same nullopt, so callers cannot tell the two apart.
    if (*v == nullptr || (*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_boolean()) {
        return std::unexpected(arg_error(cmd, key, found_text(**v) + ", expected a boolean"));
    }
    return std::optional<bool>((*v)->get<bool>());
}

}  // namespace varnok::app
