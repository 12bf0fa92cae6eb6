// Settings read from environment variables, for every room.
//
//   inline constexpr U64Setting MAX_INBOUND{"VARNOK_MAX_INBOUND", 8};
//   uint64_t cap = MAX_INBOUND.get();          // VARNOK_MAX_INBOUND, 8 when unset or bad
//   auto path = env_string("VARNOK_PEERS_FILE").value_or("peers.txt");
//
// No reader fails: a missing, non-UTF-8 or unparsable value gives the default. Readers know
// no ranges (apart from the list's item cap); callers clamp what they read. Safe from any
// thread as long as nobody changes the environment at the same moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnok {

uint64_t env_u64(const char* name, uint64_t def);
bool env_bool(const char* name, bool def);
std::optional<std::string> env_string(const char* name);
std::vector<uint64_t> env_u64_list(const char* name, const std::vector<uint64_t>& def);

// Largest item of a list setting (one day in seconds).
inline constexpr uint64_t ENV_LIST_ITEM_MAX = 86400;

struct U64Setting {
    const char* name;
    uint64_t def;
    uint64_t get() const { return env_u64(name, def); }
};

struct BoolSetting {
    const char* name;
    bool def;
    bool get() const { return env_bool(name, def); }
};

struct TextSetting {
    const char* name;
    const char* def;  // null: no default text
    std::optional<std::string> get() const;
};

}  // namespace varnok
