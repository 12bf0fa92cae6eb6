#include "p2p/conn/outbound.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "chain/chain.h"
#include "p2p/conn/connector.h"
#include "p2p/log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/peers/limits.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace asio = boost::asio;

std::vector<std::string> pick_file_candidates(const std::string& path, uint64_t count) {
    if (count == 0) return {};
    std::vector<std::string> list;
    std::unordered_set<std::string> seen;
    for (const auto& entry : read_peer_list(path)) {
        auto a = normalize_peer_addr(entry);
        if (!a || is_own_addr(*a) || is_banned(*a)) continue;
        if (!seen.insert(*a).second) continue;
        list.push_back(std::move(*a));
    }
    const uint64_t k = list.size();
    if (k <= count) return list;
    const uint64_t start = unix_now_secs() % k;
    const uint64_t share = std::max<uint64_t>(1, count / PEERS_SOURCE_SHARE);
    std::unordered_map<std::string, uint64_t> per_source;
    std::vector<std::string> out;
    out.reserve(count);
    for (uint64_t i = 0; i < k && out.size() < count; ++i) {
        std::string& a = list[(start + i) % k];
        if (auto src = peer_source(a); src && ++per_source[*src] > share) continue;
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<std::string> build_dial_list(const std::string& peers_path) {
    std::vector<std::string> all = peerstrue_dial_list();
    for (auto& a : priority_set_snapshot()) all.push_back(std::move(a));
    for (auto& a : pick_file_candidates(peers_path, file_connect_candidates()))
        all.push_back(std::move(a));
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (auto& a : all)
        if (seen.insert(a).second) out.push_back(std::move(a));
    return out;
}

void outbound_cycle(const asio::any_io_executor& ex, const std::shared_ptr<Chain>& chain,
                    const std::string& peers_path) {
    clean_peers_file(peers_path);
    purge_rate_buckets();
    purge_inbound_failures();
    flush_log_limits();
    {
        auto& sync = sync_state();
        std::lock_guard lock(sync.mu);
        std::erase_if(sync.value.priority,
                      [](const std::string& a) { return is_own_addr(a) || is_banned(a); });
    }
    for (const auto& addr : build_dial_list(peers_path)) {
        if (is_own_addr(addr) || is_banned(addr) || is_connected(addr)) continue;
        (void)spawn_outbound_connector(ex, chain, addr);
    }
    Storage& store = chain->store();
    sync_watchdog(store);
    select_sync_source(store);
    sync_catch_up(store);
}

asio::awaitable<void> outbound_manager(std::shared_ptr<Chain> chain) {
    const std::string peers_path = peers_txt_path();
    const uint64_t pause = std::max<uint64_t>(PEERS_RELOAD_SECS.get(), 1);
    const auto pause_d = checked_add_secs(Instant{}, pause).value_or(Instant::max()) - Instant{};
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        outbound_cycle(ex, chain, peers_path);
        co_await sleep_on_loop(pause_d);
    }
}

}  // namespace varnok
