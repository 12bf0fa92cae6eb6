// The node operation commands: each makes the active wallet's node run one item of its menu
// and builds its result from what the line processor stored meanwhile.
//
//   auto status = node_status(state);      // SyncStatus, or an error text
//
// One frame for all of them: find the active node, take its operation lock and then its shared
// lock, wait for the menu, reset the operation's slots, write the menu choice and the argument
// lines in one write, wait until the node has printed its next menu and that menu's prompt,
// copy the result. Arguments the node could refuse are checked first, and nothing is written
// when one fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "driver/records.h"
#include "lib/app_state.h"

namespace varnok::app {

template <typename T>
using OpResult = std::expected<T, std::string>;

[[nodiscard]] OpResult<SyncStatus> node_status(AppState& state);
[[nodiscard]] OpResult<BalanceInfo> node_balance(AppState& state);
[[nodiscard]] OpResult<PeersInfo> node_peers(AppState& state);
[[nodiscard]] OpResult<std::string> node_seed(AppState& state, const std::string& password);
[[nodiscard]] OpResult<std::vector<ChannelSummary>> node_my_channels(AppState& state);
[[nodiscard]] OpResult<ChannelRead> node_read_channel(AppState& state, const std::string& name,
                                                      uint32_t n);
[[nodiscard]] OpResult<std::string> node_write_channel(AppState& state, const std::string& name,
                                                       const std::string& text,
                                                       const std::string& fee,
                                                       const std::string& password);
[[nodiscard]] OpResult<std::string> node_send_coins(AppState& state, const std::string& to,
                                                    const std::string& amount,
                                                    const std::string& fee,
                                                    const std::string& password);
[[nodiscard]] OpResult<std::string> mining_start_solo(AppState& state, uint32_t threads);
[[nodiscard]] OpResult<std::string> mining_start(AppState& state, const std::string& host,
                                                 const std::string& account, uint32_t threads);
// Answers once the miner has ended (at most MINER_STOP_LIMIT after the node took the stop).
inline constexpr std::chrono::seconds MINER_STOP_LIMIT{15};
[[nodiscard]] OpResult<std::string> mining_stop(AppState& state);
[[nodiscard]] OpResult<MiningInfo> mining_solo_hashrate(AppState& state);
[[nodiscard]] OpResult<std::vector<std::string>> node_wallet_ops(AppState& state,
                                                                 const std::string& tab,
                                                                 uint32_t limit);
[[nodiscard]] OpResult<std::vector<TxRow>> node_tx_recent(AppState& state,
                                                          const std::string& address,
                                                          uint32_t limit);
[[nodiscard]] OpResult<TxDetail> node_tx_find(AppState& state, const std::string& hash);

// Trimmed, one leading "0x"/"0X" dropped, lower-cased; nullopt unless 64 hexadecimal digits.
std::optional<std::string> normalize_hex64(std::string_view text);

}  // namespace varnok::app
