// The menu loop: the numbered menu, the dispatch rule, and the items that live here (0, 8, 9,
// 14, 21, 22, 23, 34). Every other item is a function of views.h or actions.h.
//
//   run_menu(process_console(), node);    // never returns
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/console.h"
#include "main/startup.h"

namespace varnok {

inline constexpr std::string_view PM_DISABLED_TEXT =
    "Private messages are disabled in this Varnok build.";

// The menu text for the mode and the mining-running flag, prompt included.
std::string menu_text(NodeMode mode, bool mining_running);
// The item a trimmed input line selects, or nullopt for "Invalid input.".
std::optional<int> parse_menu_choice(std::string_view trimmed);

enum class AfterItem { Menu, Exit };
// Runs one item to its end; Exit when the process must end with code 0. Item 34 going ahead
// does not return.
AfterItem run_menu_item(Console& c, NodeContext& node, int item);

// Item 0's work: stops mining first when it runs.
void exit_item(Console& c, NodeContext& node);

// One pass: menu, prompt, one line, one item. Exit when the process must end.
AfterItem menu_pass(Console& c, NodeContext& node);
[[noreturn]] void run_menu(Console& c, NodeContext& node);

}  // namespace varnok
