// Handling of strings that hold secrets (passwords, phrases, decrypted records): wiping on
// scope exit, and growing without leaving a copy behind in a released buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"

namespace varnok {

// Allocator whose blocks are overwritten with zeros before they are released, so that neither
// a regrowth nor the end of a container leaves a copy of a secret in freed heap memory.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        secure_zero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

// A string of secret text; its storage is wiped whenever it is released.
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// One byte of input that zeroes itself when destroyed. A reader that copies its input one
// element at a time into containers of this type (the JSON reader's record of the current
// token) leaves nothing behind, even in storage it gives back while growing.
struct WipedChar {
    char c = 0;
    WipedChar() = default;
    explicit WipedChar(unsigned long v) : c(static_cast<char>(v)) {}
    WipedChar(const WipedChar&) = default;
    WipedChar& operator=(const WipedChar&) = default;
    ~WipedChar() { *static_cast<volatile char*>(&c) = 0; }
    operator unsigned long() const { return static_cast<unsigned char>(c); }
};

// Overwrites every byte the string owns, also those past its size left by earlier content.
template <class Str>
void wipe_capacity(Str& s) {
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
