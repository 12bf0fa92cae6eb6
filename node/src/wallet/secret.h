// Handling of strings that hold secrets (passwords, phrases, decrypted records): wiping on
// scope exit, and growing without leaving a copy behind in a released buffer.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"

namespace varnok {

// Overwrites every byte the string owns, also those past its size left by earlier content.
inline void wipe_capacity(std::string& s) {
    s.resize(s.capacity());
    secure_zero(s);
}

// Wipes a secret string when it goes out of scope.
struct WipeOnExit {
    std::string& s;
    ~WipeOnExit() { secure_zero(s); }
};

// Wipes every string of a list when it goes out of scope.
struct WipeAllOnExit {
    std::vector<std::string>& list;
    ~WipeAllOnExit() {
        for (auto& s : list) wipe_capacity(s);
    }
};

// Appends like s.append(more), but when the buffer must grow the old one is wiped first.
inline void append_secret(std::string& s, std::string_view more) {
    if (s.size() + more.size() > s.capacity()) {
        std::string bigger;
        bigger.reserve(std::max(s.capacity() * 2, s.size() + more.size()));
        bigger.append(s);
        wipe_capacity(s);
        s.swap(bigger);
    }
    s.append(more);
}

}  // namespace varnok
