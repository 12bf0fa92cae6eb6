// The menu's hand-off to the payout tool (16).
//
//   item_payouts(c);   // asks the files, runs varnok_payout on them and waits for it
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

#include "main/console.h"

namespace varnok {

void item_payouts(Console& c);
// The payout tool's environment: this process's, less the seed key.
std::vector<std::string> payout_environment();

}  // namespace varnok
