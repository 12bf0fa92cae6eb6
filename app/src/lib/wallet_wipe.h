// Removing a wallet's files on the node program's side of the disk. Neither command stops a
// node or touches the application state; the interface stops the node first.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace varnok::app {

// Deletes the working folder `cwd` of a wallet's node, resolved as node start resolves it
// (relative to the node program's folder), when it lies strictly inside `wallets/` there after
// every link and ".." is resolved. A folder that does not exist is no error.
[[nodiscard]] std::expected<void, std::string> wallet_wipe(std::string_view exe,
                                                           std::string_view cwd);

// Deletes "wallet.json" next to the node program, when present; nothing else.
[[nodiscard]] std::expected<void, std::string> wallet_wipe_main(std::string_view exe);

}  // namespace varnok::app
