// The three peer files: peers.txt (addresses to dial), peersnc.txt (ban list) and
// peerstrue.bin (saved priority list and records of reached peers), with the address rules.
//
//   add_to_peers_file(peers_txt_path(), {"1.2.3.4:1111"});
//   if (is_banned(addr)) ...
//
// peers.txt has no copy in memory: each operation reads, changes and rewrites it under the
// peer-file lock; only which IP sent each learned entry is kept beside it, for this run
// (PeerBookMeta). BanList and PeerTrueBook are loaded once and written back after each change.
// A text file that exists but cannot be read or is not UTF-8 is never rewritten.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/tables.h"

namespace varnok {

inline constexpr size_t PEERS_FILE_CAP = 10000;
inline constexpr size_t BAN_LIST_CAP = 100000;
inline constexpr size_t PEER_ADDR_MAX_BYTES = 128;
inline constexpr std::string_view DEFAULT_PEER_PORT = "1111";

// Entries learned from one sending IP take at most this share (1/16) of peers.txt; a source
// past its share loses its own oldest entries. Entries of local origin have no share.
inline constexpr size_t PEERS_SOURCE_SHARE = 16;
inline constexpr size_t PEERS_PER_SOURCE_CAP = PEERS_FILE_CAP / PEERS_SOURCE_SHARE;

// Trimmed, 1 to 128 bytes, holds ':', and in the one spelling of canonical_peer_text begins
// neither with "0.0.0.0:" nor "[::]:". Two spellings of one endpoint normalise alike, so
// bans and books compare endpoints.
std::optional<std::string> normalize_peer_addr(std::string_view text);
// Console input: trimmed, ":1111" added when it has no ':', then normalised.
std::optional<std::string> parse_peer_input(std::string_view text);

// Contents of a text list file; `damaged` when it exists but cannot be read or is not UTF-8
// (the list is then empty).
struct PeerListFile {
    std::vector<std::string> addrs;
    bool damaged = false;
};
PeerListFile read_peer_list_file(const std::string& path);
// Missing, unreadable and non-UTF-8 files all read as empty lists.
std::vector<std::string> read_peer_list(const std::string& path);
// One address per line; write errors are ignored.
void write_peer_list(const std::string& path, const std::vector<std::string>& addrs);
// Parent folder created when needed, "<path>.tmp" written and renamed over the path.
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::string& path,
                                                                 ByteView bytes);

// Resolved paths (VARNOK_PEERS_FILE, VARNOK_PEERS_NC_FILE, VARNOK_PEERSTRUE_FILE).
std::string peers_txt_path();
std::string peers_nc_path();
std::string peerstrue_path();

// Ban list.
void load_ban_list();
bool is_banned(std::string_view text);
void ban_add(std::string_view text);
std::vector<std::string> banned_peers_list();
// Writes the ban queue to peersnc.txt under the peer-file lock, unless the file was found
// damaged at load (then one warning and no write).
void write_ban_file(const std::vector<std::string>& queue, bool damaged);

// peers.txt; each passes the count after its change to update_big_list_mode. Over the cap,
// the oldest entry of the largest group leaves, a group being the entries learned from one
// sender or all local ones together; tried peers (is_tried_peer) never leave for the cap.
void clean_peers_file(const std::string& path);
void remove_from_peers_file(const std::string& path, const std::string& addr);
// `source` is the sending IP (peer_ip_text) of addresses learned from a Peers message,
// none for local input.
std::vector<std::string> add_to_peers_file(const std::string& path,
                                           const std::vector<std::string>& texts,
                                           const std::optional<std::string>& source = {});
// The sending IP recorded for a peers.txt entry in this run; none for local entries.
std::optional<std::string> peer_source(const std::string& addr);
// The entries of peers.txt, each with its recorded sender, read together under the peer-file
// lock (so an entry never shows without the sender it had when the file was written).
struct PeerBookEntry {
    std::string addr;
    std::optional<std::string> source;
};
std::vector<PeerBookEntry> read_peer_book(const std::string& path);

// A peerstrue record that keeps failing stays this long after its last success (7 days), so
// an honest peer that is down for a while is still dialled first when it returns.
inline constexpr uint64_t PEERSTRUE_KEEP_SECS = 7 * 24 * 3600;
// Whether a record has failed twice in a row and succeeded last PEERSTRUE_KEEP_SECS or more
// before `now` (unix seconds): it leaves the book.
bool peerstrue_record_expired(const PeerTrueInfo& r, uint64_t now);

// peerstrue.bin. The book functions taking a PeerTrueBook expect its lock held.
void load_peerstrue(PeerTrueBook& book);
void save_peerstrue(PeerTrueBook& book);
// The same, at most once a second: a change within a second of the last write is written a
// second later (the latest state then). flush_peerstrue writes what is still owed; it is
// called at exit.
void save_peerstrue_soon(PeerTrueBook& book);
void flush_peerstrue();
void normalize_peerstrue(PeerTrueBook& book);
bool remove_saved_peer(PeerTrueBook& book, const std::string& addr);
bool remove_peerstrue_records(PeerTrueBook& book, const std::string& addr);
void note_peer_success(std::string_view addr);
// Whether this node completed an outbound handshake with the address in this run, or keeps a
// peerstrue record or saved entry for it.
bool is_tried_peer(std::string_view addr);
void note_connect_failure(std::string_view addr);
bool is_saved_peer(std::string_view addr);
// For tests: forgets the senders and tried addresses (reset_net_tables_for_tests calls it).
void reset_peer_book_tables_for_tests();

}  // namespace varnok
