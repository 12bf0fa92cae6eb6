// The process environment, read in one place for the console, the wallet, the mining items and
// the settings (util/settings.h).
//
//   std::string host = env_utf8_value("POOL_HOST").value_or(fallback);
//
// Safe from any thread as long as nobody changes the environment at the same moment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// The variable's value; nullopt when it is unset.
std::optional<std::string> env_value(std::string_view name);
// The value when it is set and valid UTF-8.
std::optional<std::string> env_utf8_value(std::string_view name);
// The value's bytes inside the environment itself, so that a secret can be wiped there; null
// when the variable is unset.
char* env_storage(std::string_view name);

}  // namespace varnok
