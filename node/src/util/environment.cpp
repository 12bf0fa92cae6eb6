/*
 * Looks variables up through getenv; the two readers that return a string copy the value out,
 * while env_storage hands back the pointer into the environment's own bytes.
 */
#include "util/environment.h"

#include <cstdlib>

#include "util/unicode.h"

namespace varnok {

char* env_storage(std::string_view name) {
    return std::getenv(std::string(name).c_str());
}

std::optional<std::string> env_value(std::string_view name) {
    const char* v = env_storage(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> env_utf8_value(std::string_view name) {
    auto v = env_value(name);
    if (!v || !unicode::valid_utf8(*v)) return std::nullopt;
    return v;
}

}  // namespace varnok
