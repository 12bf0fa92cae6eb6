// Process-wide tables of the network layer, shared by both network threads, the console and
// the miner. Each table is created on first use, lives for the process and has its own mutex;
// nothing reads a table without it.
//
//   {
//       auto& reg = peer_registry();
//       std::lock_guard lock(reg.mu);
//       connected = reg.value.contains(addr);
//   }
//   broadcast_msg(NetMsg(msg::Block{block}), std::nullopt);   // any thread
//
// Lock order, for the few places that hold two locks at once (all others take one at a time):
//   SyncState -> (the locks is_own_addr and is_banned take)
//   BanList -> peer-file lock -> big-list mode | PeerBookMeta | (OwnAddressSet -> advertised)
//   PeerTrueBook -> OwnAddressSet -> advertised address
//   GlobalRateBudget -> per-IP rate table
// The registry lock is never held while another is taken.
// Tables with a single user live in it: the peer-file lock and PeerBookMeta in peers/books.cpp,
// big-list mode in peers/dial.cpp, the relay budget, per-IP rates and connector tasks in
// peers/limits.cpp; the order above covers them too.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "p2p/frames/msg.h"
#include "p2p/frames/writer_queue.h"
#include "p2p/peers/peerstrue.h"
#include "types.h"
#include "util/parse.h"
#include "util/thread_safety.h"

namespace varnok {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock of the network layer; tests may put their own in its place (null puts
// the steady clock back).
Instant mono_now();
void set_mono_clock(std::function<Instant()> clock);
// Unix seconds, 0 before 1970; replaceable the same way.
uint64_t unix_now_secs();
void set_unix_clock(std::function<uint64_t()> clock);

// Instant arithmetic that cannot overflow: none when the result does not fit the clock.
std::optional<Instant> checked_add_secs(Instant t, uint64_t secs);
// Whether `t` lies more than `secs` seconds before `now` (never when t is not before now).
bool older_than(Instant now, Instant t, uint64_t secs);
// Whether `t` lies at most `secs` seconds before `now` (a `t` after now counts as now).
bool within_secs(Instant now, Instant t, uint64_t secs);

// A table and its mutex; `value` is read and written only with `mu` held.
template <class T>
struct Guarded {
    Mutex mu;
    T value GUARDED_BY(mu){};
};

// One running session.
struct PeerEntry {
    std::string addr;
    Instant last_seen;
    WriterSender writer;
    bool inbound = false;
};

struct PeerTrueBook {
    PeerTrueData data{0, {}, {}};  // version 0 until the first load
    bool loaded = false;
    // Records change at every contact; the file follows at most once a second.
    std::optional<Instant> last_write;
    bool write_pending = false;    // the file lags behind `data`
    bool write_scheduled = false;  // a deferred write is on its way
};

struct BanList {
    std::deque<std::string> queue;  // oldest first
    std::unordered_set<std::string> set;
    bool loaded = false;
    // peersnc.txt existed but could not be read as UTF-8 text: it is never rewritten.
    bool file_damaged = false;
};

// What the address book knows beyond peers.txt itself, for this run only: the IP that sent
// each entry learned from a Peers message (entries without one are local: the file as found
// at start, bootstrap input, the node's own address), and the addresses this node completed
// an outbound handshake with (oldest first in `tried_order`, at most PEERS_FILE_CAP).
struct PeerBookMeta {
    std::unordered_map<std::string, std::string> source;
    std::unordered_set<std::string> tried;
    std::deque<std::string> tried_order;
};

struct BigListMode {
    bool on = false;
    std::unordered_map<std::string, uint8_t> marks;
};

struct PeerTip {
    Locator locator;
    Instant heard_at;
    uint64_t height = 0;
    H256 hash;
};

// Changed only through the operations of p2p/sync/ (sync.h, peer_state.h).
struct SyncState {
    SyncState();
    std::optional<std::string> source;
    std::optional<std::string> download_peer;
    std::optional<uint64_t> requested_from;
    uint64_t progress_height = 0;
    // When a block of the download was last stored that this node did not have.
    Instant last_progress;
    // Start of a download that began after none had begun for the stall time: the stall time
    // counts from it too, so a download that starts after a quiet spell gets its whole time.
    Instant download_start;
    Instant last_switch;
    // Since `source` last changed: whether a block request went to it, and whether a block
    // of its download was stored. Asked and never delivered is a failure when it goes.
    bool source_asked = false;
    bool source_delivered = false;
    // Keyed by source_key: an inbound peer's IP, an outbound peer's dialled text.
    std::unordered_map<std::string, uint32_t> source_failures;
    std::unordered_map<std::string, Instant> cooldown_until;
    std::unordered_set<std::string> priority;
    std::unordered_map<std::string, PeerTip> tips;
};

struct RateBucket {
    double tokens = 0;
    double capacity = 0;
    double refill_per_sec = 0;
    Instant last_refill;

    static RateBucket full(double capacity, double refill_per_sec, Instant now);
    // New capacity and rate; tokens above the capacity are cut down to it.
    void configure(double capacity, double refill_per_sec);
    void refill(Instant now);
    void take(double amount);
};

// One sender's part of the node-wide relay budget (see relay_room).
struct RelayShare {
    RateBucket bytes;
    RateBucket msgs;
    Instant last_used;
};

struct GlobalRateBudget {
    GlobalRateBudget();
    RateBucket bytes;
    RateBucket msgs;
    std::unordered_map<boost::asio::ip::address, RelayShare> shares;  // by sender IP
};

struct IpRateRecord {
    RateBucket bytes;
    RateBucket msgs;
    Instant last_used;
};

struct InboundFailureRecord {
    std::deque<Instant> failures;  // oldest first
    Instant last_touched;
    std::optional<Instant> ban_until;
    std::deque<Instant> short_sessions;  // not yet counted as a failure, oldest first
    uint64_t banned_attempts = 0;        // connections refused during the running ban
};

using IpAddr = boost::asio::ip::address;

Guarded<std::unordered_map<std::string, PeerEntry>>& peer_registry();
Guarded<std::optional<std::string>>& advertised_addr();
Guarded<std::unordered_set<std::string>>& own_address_set();
Guarded<PeerTrueBook>& peer_true_book();
Guarded<BanList>& ban_list();
Guarded<SyncState>& sync_state();
Guarded<std::unordered_map<IpAddr, InboundFailureRecord>>& inbound_failures();

// This build's consensus-lock id, computed on first use and kept for every Hello.
const std::string& net_lock_id();

// Puts every table back to its initial value, for tests that need a fresh process state.
void reset_net_tables_for_tests();

// Registry operations.
void register_peer(PeerEntry entry);
void unregister_peer(const std::string& addr);
void touch_peer(const std::string& addr);
// Records the moment of the session's handshake; read back before the peer is unregistered.
void note_handshake(const std::string& addr);
std::optional<Instant> handshake_time(const std::string& addr);
bool is_connected(const std::string& addr);
// Whether a registered peer other than `left_out` would receive a broadcast.
bool any_peer_besides(const std::optional<std::string>& left_out);

// The node's own addresses.
void self_addr_set(std::optional<std::string> addr);
std::optional<std::string> self_addr_get();
void add_own_addr(std::string_view addr);
bool is_own_addr(std::string_view addr);

// "IPv4:port" or "[IPv6]:port" (split by split_host_port) as a socket address; host names,
// scope ids and anything else give none.
// The address is as written: an IPv4-mapped IPv6 address stays IPv6.
std::optional<std::pair<IpAddr, uint16_t>> parse_socket_addr(std::string_view text);
// IPv4-mapped IPv6 addresses as the IPv4 address they stand for; others unchanged.
IpAddr unmap_v4(const IpAddr& ip);
// The host that tells one peer from another in a peer text (blanks around it ignored): the IP
// of "IP:port" (IPv4-mapped folded to IPv4), the host of "host:port", else the text itself.
std::string peer_ip_text(std::string_view peer_text);
// The one spelling of an endpoint: "a.b.c.d:port" or "[v6]:port" in the address library's
// text form, IPv4-mapped IPv6 folded to IPv4, the port without leading zeros.
std::string endpoint_key(const IpAddr& ip, uint16_t port);
// A peer text in that spelling when its host is an IP literal; a host name keeps its text
// and only its port is rewritten; a text without a port form is returned unchanged.
std::string canonical_peer_text(std::string_view text);

// Queues a copy of the message to every registered peer except `skip` (byte comparison);
// a full or closed queue loses its copy. Never waits; safe from any thread.
void broadcast_msg(NetMsg m, const std::optional<std::string>& skip);

}  // namespace varnok
