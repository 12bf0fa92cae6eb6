// Reading a flat JSON record of string members, the way the wallet files are read: an object
// (members in any order, unknown ones ignored, a known member given twice refused) or an array
// of the values in member order. Errors carry " at line L column C" of where reading stopped.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wallet/secret.h"

namespace varnok::json_struct {

struct Field {
    std::string_view name;
    bool nullable = false;  // JSON null reads as absent
    bool required = false;  // a missing member is an error
};

struct Schema {
    std::string_view type_name;  // "struct Wallet"
    std::vector<Field> fields;
};

// Checks one string value as it is read; an error text stops reading at that value.
using Validator = std::function<std::optional<std::string>(size_t field, std::string_view)>;

// One entry per field: the string, or nullopt when missing or null. The reader's own storage
// and the strings returned are wiped when released.
[[nodiscard]] std::expected<std::vector<std::optional<SecretString>>, std::string> read(
    std::string_view json, const Schema& schema, const Validator& validate = {});

// The member names of a JSON object, in the order given; nullopt for any other text.
std::optional<std::vector<std::string>> object_member_names(std::string_view json);

// A JSON string literal of UTF-8 text; nullopt when the text is not well-formed UTF-8.
std::optional<std::string> quote(std::string_view text);

// Pretty form of a flat record: "{", one "  \"name\": value" line per member joined by ",",
// "}" on its own line, line feeds only, none after the brace. Values are JSON text already.
std::string pretty_object(const std::vector<std::pair<std::string_view, std::string>>& members);

}  // namespace varnok::json_struct
