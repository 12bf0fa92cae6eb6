// Prints N valid free public messages of a pool flood, one lower-case hex wire form a line,
// for the end-to-end flood test: pool_flood_items N FIRST_SENDER. Senders are numbered from
// FIRST_SENDER, 50 items each (see flood_items.h). Fails with code 2 on bad arguments.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string_view>

#include "flood_items.h"
#include "types.h"

namespace {

bool parse(std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t n = 0, first = 0;
    if (argc != 3 || !parse(argv[1], n) || !parse(argv[2], first) || first > 0xFFFFFFFFu) {
        std::cerr << "usage: pool_flood_items N FIRST_SENDER\n";
        return 2;
    }
    std::ios::sync_with_stdio(false);
    for (const varnok::Bytes& raw : varnok::testing::flood_items(n, static_cast<uint32_t>(first)))
        std::cout << varnok::to_hex(raw) << '\n';
    return std::cout.flush() ? 0 : 1;
}
