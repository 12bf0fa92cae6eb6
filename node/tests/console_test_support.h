// A console over scripted answers and captured streams, for the console's in-process tests.
#pragma once

#include <string>

#include "main/console.h"
#include "wallet_test_util.h"

namespace varnok::testing {

struct ScriptedConsole {
    Session s;
    bool is_console = false;  // standard output a terminal: no machine lines
    Console c{s.io, [this] { return is_console; }};

    explicit ScriptedConsole(std::string answers = "") : s(std::move(answers)) {}
    std::string out() const { return s.out.str(); }
    std::string err() const { return s.err.str(); }
};

inline bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

}  // namespace varnok::testing
