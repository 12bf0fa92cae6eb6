/*
 * Keeps the node's peer addresses on disk and in memory: a text book of known peers, a text ban
 * list and a binary record of connect results. Addresses are brought to one spelling before they
 * are compared or stored. The peer book is reread, changed and rewritten whole under one file
 * lock, while bans and connect results are loaded once and then served from memory. Successful
 * handshakes mark a peer as tried, which shields it when the book is trimmed to its cap. Where
 * locks nest, the order is ban list, peer file, book metadata.
 */
#include "p2p/peers/books.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "p2p/net_log.h"
#include "p2p/peers/dial.h"
#include "p2p/tunables.h"
#include "util/unicode.h"
#include "util/whole_file.h"
#include "wire.h"

namespace varnok {

namespace {

// Held while peers.txt is read or rewritten.
std::mutex& peer_file_lock() {
    // Allocated and not freed, so a thread still running while the process exits can lock it.
    static auto* t = new std::mutex;
    return *t;
}
Guarded<PeerBookMeta>& peer_book_meta() {
    static auto* t = new Guarded<PeerBookMeta>;
    return *t;
}

// What tells one state of a file from another.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const std::string& path) {
    // A failed stat gives the default stamp, so a file that stays missing compares equal from call
    // to call.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    // Seconds and nanoseconds join in one number: 5 s and 7 ns become 5000000007.
    return FileStamp{true, st.st_dev, st.st_ino, st.st_size,
                     int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
}

// One warning per damaged state of a file: again only once the file has changed.
void warn_damaged(const std::string& path) {
    static auto* warned = new Guarded<std::unordered_map<std::string, FileStamp>>;
    FileStamp now = stamp_of(path);
    {
        std::lock_guard lock(warned->mu);
        // try_emplace leaves a known path's old stamp in place, so the next line can compare it
        // with the new one. A first sight or a changed stamp goes on to the warning, which is
        // written after the lock is released.
        auto [it, fresh] = warned->value.try_emplace(path, now);
        if (!fresh && it->second == now) return;
        it->second = now;
    }
    P2P_WARN("peer file " + escape_control(path) +
             " cannot be read as UTF-8 text; it is left unchanged");
}

void keep_last(std::vector<std::string>& list, size_t cap) {
    // Cuts from the front, where the oldest entries are: five entries with a cap of 3 lose the
    // first two.
    if (list.size() > cap) list.erase(list.begin(), list.end() - static_cast<ptrdiff_t>(cap));
}

// Addresses that no cap pushes out: handshakes of this run, peerstrue records, saved entries.
// Taken before the peer-file lock (the book's lock is never taken inside it).
std::unordered_set<std::string> tried_peers() {
    std::unordered_set<std::string> out;
    {
        auto& g = peer_true_book();
        std::lock_guard lock(g.mu);
        load_peerstrue(g.value);
        out.insert(g.value.data.saved.begin(), g.value.data.saved.end());
        for (const PeerTrueInfo& r : g.value.data.records) out.insert(r.addr);
    }
    // The peerstrue book's lock is already released here, so these two locks do not nest. The
    // result is a snapshot; a handshake that ends later is not in it.
    std::lock_guard lock(peer_book_meta().mu);
    const auto& tried = peer_book_meta().value.tried;
    out.insert(tried.begin(), tried.end());
    return out;
}

// Drops entries from `list` until at most `cap` remain: the oldest of whichever group holds
// most, the groups being the entries learned from each sender (`source`) and, as one more
// group, the local ones (on a tie a sender's group goes first). Tried entries belong to no
// group and go only when nothing else is left.
void trim_book(std::vector<std::string>& list,
               const std::unordered_map<std::string, std::string>& source,
               const std::unordered_set<std::string>& tried, size_t cap) {
    // Example with cap 3 and the list a1 a2 a3 b1 x, where A sent three, B one and x is local: the
    // excess is 2. A's group is the largest at 3 and loses a1, then at 2 and loses a2, which
    // leaves a3 b1 x.
    if (list.size() <= cap) return;
    size_t excess = list.size() - cap;
    std::vector<bool> drop(list.size(), false);
    const std::string local;  // no sender key is empty
    std::unordered_map<std::string, std::deque<size_t>> groups;
    // Indexes are added in list order, and new addresses are appended to the list, so the front of
    // each group is its oldest entry.
    for (size_t i = 0; i < list.size(); ++i) {
        if (tried.contains(list[i])) continue;
        auto it = source.find(list[i]);
        groups[it != source.end() ? it->second : local].push_back(i);
    }
    while (excess > 0 && !groups.empty()) {
        auto biggest = groups.begin();
        for (auto it = groups.begin(); it != groups.end(); ++it) {
            size_t n = it->second.size(), best = biggest->second.size();
            // On equal size a sender's group replaces the local one but not the reverse. Between
            // two senders of equal size the map's order decides.
            if (n > best || (n == best && biggest->first == local)) biggest = it;
        }
        drop[biggest->second.front()] = true;
        biggest->second.pop_front();
        if (biggest->second.empty()) groups.erase(biggest);
        --excess;
    }
    // Reached with excess left only when the tried entries alone exceed the cap; then they go
    // oldest first.
    for (size_t i = 0; excess > 0 && i < list.size(); ++i) {
        if (!drop[i]) {
            drop[i] = true;
            --excess;
        }
    }
    std::vector<std::string> kept;
    kept.reserve(cap);
    for (size_t i = 0; i < list.size(); ++i)
        if (!drop[i]) kept.push_back(std::move(list[i]));
    list = std::move(kept);
}

// The file's list cut to the cap; the recorded sources follow the file. Called under the
// peer-file lock; takes the PeerBookMeta lock.
void fit_book(std::vector<std::string>& list, const std::unordered_set<std::string>& tried) {
    auto& g = peer_book_meta();
    std::lock_guard lock(g.mu);
    // Does nothing within the cap, but the sources below are pruned either way.
    trim_book(list, g.value.source, tried, PEERS_FILE_CAP);
    std::unordered_set<std::string> present(list.begin(), list.end());
    // Keeps the source map from outgrowing the list. An address that left and comes back is then
    // credited to whoever brings it the second time.
    std::erase_if(g.value.source, [&](const auto& kv) { return !present.contains(kv.first); });
}

}  // namespace

std::optional<std::string> normalize_peer_addr(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (t.empty() || t.size() > PEER_ADDR_MAX_BYTES) return std::nullopt;
    if (t.find(':') == std::string_view::npos) return std::nullopt;
    std::string c = canonical_peer_text(t);
    // The unspecified address names no particular host, so it is of no use as a peer to dial.
    if (c.starts_with("0.0.0.0:") || c.starts_with("[::]:")) return std::nullopt;
    return c;
}

std::optional<std::string> parse_peer_input(std::string_view text) {
    std::string t(unicode::trim(text));
    if (t.empty()) return std::nullopt;
    // Any colon counts as a port already given; only text without one gets the default.
    if (t.find(':') == std::string::npos) t += ":" + std::string(DEFAULT_PEER_PORT);
    return normalize_peer_addr(t);
}

PeerListFile read_peer_list_file(const std::string& path) {
    PeerListFile out;
    auto whole = read_whole_file(path, FollowLinks::Yes);
    if (!whole) {
        // A missing file is simply an empty list. Any other read error marks it damaged, which
        // tells the callers that rewrite the list to leave the file alone.
        out.damaged = whole.error() != ENOENT;
        return out;
    }
    const std::string& text = *whole;
    if (!is_utf8(as_bytes(text))) {
        out.damaged = true;
        return out;
    }
    std::unordered_set<std::string> seen;
    std::string_view rest = text;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        line = unicode::trim(line);
        // Cuts a comment off before the commas are split: "a:1, b:2 # c:3" yields a:1 and b:2, and
        // a line that starts with # yields nothing.
        line = unicode::trim(line.substr(0, line.find('#')));
        while (!line.empty()) {
            size_t comma = line.find(',');
            auto addr = normalize_peer_addr(line.substr(0, comma));
            // The first of several equal addresses keeps its place. Entries that do not normalize
            // are skipped, and like comments they are gone after the next rewrite, which writes
            // addrs alone.
            if (addr && seen.insert(*addr).second) out.addrs.push_back(std::move(*addr));
            if (comma == std::string_view::npos) break;
            line.remove_prefix(comma + 1);
        }
    }
    return out;
}

std::vector<std::string> read_peer_list(const std::string& path) {
    // The damaged flag is lost here, so code that means to write the list back needs
    // read_peer_list_file.
    return read_peer_list_file(path).addrs;
}

std::expected<void, std::string> write_file_atomic(const std::string& path, ByteView bytes) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // An error here is not returned by itself; the caller gets the result of the write below.
        std::filesystem::create_directories(parent, ec);
    }
    return write_file_atomically(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_peer_list(const std::string& path, const std::vector<std::string>& addrs) {
    std::string text;
    // One address per line, the form read_peer_list_file takes apart again. An empty list gives an
    // empty file.
    for (const std::string& a : addrs) text += a + "\n";
    (void)write_file_atomic(path, as_bytes(text));
}

std::string peers_txt_path() {
    return *PEERS_FILE.get();
}
std::string peers_nc_path() {
    return *PEERS_NC_FILE.get();
}
std::string peerstrue_path() {
    return *PEERSTRUE_FILE.get();
}

// --- ban list ---

void load_ban_list() {
    auto& bans = ban_list();
    std::lock_guard lock(bans.mu);
    BanList& b = bans.value;
    // While loaded is set the file is not read again, so memory is what counts, not later edits on
    // disk.
    if (b.loaded) return;
    PeerListFile file = read_peer_list_file(peers_nc_path());
    // ban_add appends, so the end of the file holds the newest bans and those are kept.
    keep_last(file.addrs, BAN_LIST_CAP);
    b.set.clear();
    b.queue.clear();
    for (std::string& a : file.addrs) {
        // Set and queue must hold the same addresses: the set answers lookups, the queue remembers
        // age. The insert copies the text before the move empties it.
        if (b.set.insert(a).second) b.queue.push_back(std::move(a));
    }
    b.file_damaged = file.damaged;
    b.loaded = true;
}

bool is_banned(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr) return false;
    // The node's own address counts as banned, so callers turn it away without a test of their
    // own.
    if (is_own_addr(*addr)) return true;
    // Comes before the lock below because load_ban_list takes the same one.
    load_ban_list();
    std::lock_guard lock(ban_list().mu);
    return ban_list().value.set.contains(*addr);
}

void write_ban_file(const std::vector<std::string>& queue, bool damaged) {
    std::string path = peers_nc_path();
    // Bans still work from memory when the file is damaged; they are just not written over it.
    if (damaged) {
        warn_damaged(path);
        return;
    }
    std::lock_guard lock(peer_file_lock());
    write_peer_list(path, queue);
}

void ban_add(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr || is_own_addr(*addr)) return;
    load_ban_list();
    std::vector<std::string> copy;
    bool damaged = false;
    {
        std::lock_guard lock(ban_list().mu);
        BanList& b = ban_list().value;
        // An address that is already banned keeps its age and causes no write.
        if (!b.set.insert(*addr).second) return;
        b.queue.push_back(*addr);
        // At the cap, one new ban pushes the oldest out of both the set and the queue.
        while (b.queue.size() > BAN_LIST_CAP) {
            b.set.erase(b.queue.front());
            b.queue.pop_front();
        }
        copy.assign(b.queue.begin(), b.queue.end());
        damaged = b.file_damaged;
    }
    // Works on the copy, so lookups do not wait for the disk with the ban lock held.
    write_ban_file(copy, damaged);
}

std::vector<std::string> banned_peers_list() {
    std::lock_guard lock(ban_list().mu);
    const auto& q = ban_list().value.queue;
    return std::vector<std::string>(q.begin(), q.end());
}

// --- peers.txt ---

void clean_peers_file(const std::string& path) {
    // Both calls take locks of their own and must come before the ones below: load_ban_list needs
    // the ban lock, and tried_peers takes the peerstrue book's lock, which may not be taken inside
    // the file lock.
    load_ban_list();
    const auto tried = tried_peers();
    // Held until the write is done, so no ban can slip in between the filtering and the rewrite.
    std::lock_guard ban_lock(ban_list().mu);
    std::lock_guard file_lock(peer_file_lock());
    PeerListFile file = read_peer_list_file(path);
    if (file.damaged) {
        warn_damaged(path);
        return;
    }
    const auto& banned = ban_list().value.set;
    size_t before = file.addrs.size();
    std::erase_if(file.addrs,
                  [&](const std::string& a) { return banned.contains(a) || is_own_addr(a); });
    // An unchanged list within the cap is not rewritten.
    if (file.addrs.size() != before || file.addrs.size() > PEERS_FILE_CAP) {
        fit_book(file.addrs, tried);
        write_peer_list(path, file.addrs);
    }
    update_big_list_mode(file.addrs.size());
}

void remove_from_peers_file(const std::string& path, const std::string& addr) {
    const auto tried = tried_peers();
    std::lock_guard lock(peer_file_lock());
    PeerListFile file = read_peer_list_file(path);
    if (file.damaged) {
        warn_damaged(path);
        return;
    }
    // Compares exact text, so addr has to be in normalized form, as the entries read from the file
    // are.
    size_t removed = std::erase(file.addrs, addr);
    if (removed != 0 || file.addrs.size() > PEERS_FILE_CAP) {
        fit_book(file.addrs, tried);
        write_peer_list(path, file.addrs);
    }
    update_big_list_mode(file.addrs.size());
}

std::vector<std::string> add_to_peers_file(const std::string& path,
                                           const std::vector<std::string>& texts,
                                           const std::optional<std::string>& source) {
    if (texts.empty()) return {};
    load_ban_list();
    std::unordered_set<std::string> banned;
    {
        std::lock_guard lock(ban_list().mu);
        // A copy, so the ban lock is not held during the file work below.
        banned = ban_list().value.set;
    }
    std::vector<std::string> candidates;
    for (const std::string& t : texts) {
        auto a = normalize_peer_addr(t);
        if (a && !is_own_addr(*a) && !banned.contains(*a)) candidates.push_back(std::move(*a));
    }
    if (candidates.empty()) return {};
    const auto tried = tried_peers();
    std::lock_guard lock(peer_file_lock());
    PeerListFile file = read_peer_list_file(path);
    if (file.damaged) {
        warn_damaged(path);
        return {};
    }
    std::unordered_set<std::string> present(file.addrs.begin(), file.addrs.end());
    std::vector<std::string> appended;
    for (std::string& c : candidates) {
        // An address already in the file is not appended again and keeps its recorded source, so a
        // sender cannot claim entries that others brought. Repeats within one call fall out here
        // too.
        if (present.insert(c).second) {
            file.addrs.push_back(c);
            appended.push_back(std::move(c));
        }
    }
    {
        auto& g = peer_book_meta();
        std::lock_guard meta_lock(g.mu);
        auto& sources = g.value.source;
        if (source) {
            for (const std::string& a : appended) sources[a] = *source;
            // Past its share the source makes room from its own oldest untried entries.
            size_t held = 0;
            for (const std::string& a : file.addrs) {
                auto it = sources.find(a);
                // Tried entries do not count toward the sender's share, just as the erase below
                // passes over them.
                if (it != sources.end() && it->second == *source && !tried.contains(a)) ++held;
            }
            if (held > PEERS_PER_SOURCE_CAP) {
                size_t over = held - PEERS_PER_SOURCE_CAP;
                // Goes from the front, so the oldest go first. Were the share 100, a sender with
                // 98 untried entries that adds 5 would hold 103, and its first three would leave.
                std::erase_if(file.addrs, [&](const std::string& a) {
                    if (over == 0 || tried.contains(a)) return false;
                    auto it = sources.find(a);
                    if (it == sources.end() || it->second != *source) return false;
                    --over;
                    return true;
                });
            }
        }
    }
    fit_book(file.addrs, tried);
    write_peer_list(path, file.addrs);
    update_big_list_mode(file.addrs.size());
    std::unordered_set<std::string> kept(file.addrs.begin(), file.addrs.end());
    // The share or the cap may have removed some of the new entries again, so the caller is told
    // just those that stayed.
    std::erase_if(appended, [&](const std::string& a) { return !kept.contains(a); });
    return appended;
}

std::optional<std::string> peer_source(const std::string& addr) {
    auto& g = peer_book_meta();
    std::lock_guard lock(g.mu);
    auto it = g.value.source.find(addr);
    // No recorded source means the address came without a sender or is not in the book.
    if (it == g.value.source.end()) return std::nullopt;
    return it->second;
}

std::vector<PeerBookEntry> read_peer_book(const std::string& path) {
    // The file lock stays held while the sources are read, so addresses and sources belong to the
    // same state of the book.
    std::lock_guard lock(peer_file_lock());
    std::vector<std::string> addrs = read_peer_list(path);
    auto& g = peer_book_meta();
    std::lock_guard meta_lock(g.mu);
    std::vector<PeerBookEntry> out;
    out.reserve(addrs.size());
    for (std::string& a : addrs) {
        // The lookup must come before the move, which empties the text.
        auto it = g.value.source.find(a);
        out.push_back(
            {std::move(a), it == g.value.source.end() ? std::nullopt : std::optional(it->second)});
    }
    return out;
}

// --- peerstrue.bin ---

void load_peerstrue(PeerTrueBook& book) {
    // The caller holds the book's lock, here and in the other functions that are passed a
    // PeerTrueBook.
    if (book.loaded) return;
    PeerTrueBook fresh;
    fresh.data.version = 1;
    // A missing, unreadable or empty file gives an empty book without a warning; only a failed
    // decode is logged.
    auto whole = read_whole_file(peerstrue_path(), FollowLinks::Yes);
    if (whole && !whole->empty()) {
        auto decoded = decode_peerstrue(as_bytes(*whole));
        if (decoded) {
            fresh.data = std::move(*decoded);
            normalize_peerstrue(fresh);
        } else {
            P2P_WARN("peerstrue read failed (" + escape_control(decoded.error()) +
                     "), starting empty");
        }
    }
    // Just the data is replaced, so the write timing fields of the book stay as they are. loaded
    // is set after a failure too, so the file is not tried again on each call.
    book.data = std::move(fresh.data);
    book.loaded = true;
}

void save_peerstrue(PeerTrueBook& book) {
    // Set before encoding, so a failed attempt also counts for the spacing and the disk is not
    // retried at every change.
    book.last_write = mono_now();
    book.write_pending = false;
    auto bytes = encode_peerstrue(book.data);
    if (!bytes) {
        P2P_WARN("peerstrue serialize failed: " + bytes.error());
        return;
    }
    auto ok = write_file_atomic(peerstrue_path(), *bytes);
    if (!ok) P2P_WARN("peerstrue write failed: " + escape_control(ok.error()));
}

void save_peerstrue_soon(PeerTrueBook& book) {
    constexpr auto spacing = std::chrono::seconds(1);
    Instant now = mono_now();
    // The middle test covers a clock reading before the last write; it then writes at once instead
    // of waiting.
    if (!book.last_write || now < *book.last_write || now - *book.last_write >= spacing) {
        save_peerstrue(book);
        return;
    }
    // Changes in quick succession share one write. After a write at 0 s, a change at 0.3 s starts
    // the thread, one at 0.7 s just leaves the mark set, and the thread writes both at about 1.3
    // s.
    book.write_pending = true;
    if (book.write_scheduled) return;
    book.write_scheduled = true;
    std::thread([spacing] {
        std::this_thread::sleep_for(spacing);
        // The thread fetches the shared book itself, so the book passed in must be that one.
        auto& g = peer_true_book();
        std::lock_guard lock(g.mu);
        // Cleared under the lock, so the next change can start a new thread. If a flush or a
        // direct save came first, nothing is pending and the thread ends without writing.
        g.value.write_scheduled = false;
        if (g.value.write_pending) save_peerstrue(g.value);
    }).detach();
}

void flush_peerstrue() {
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    // The detached thread does not outlive the process, so a change still waiting for it reaches
    // the disk only if this runs before exit.
    if (g.value.write_pending) save_peerstrue(g.value);
}

bool peerstrue_record_expired(const PeerTrueInfo& r, uint64_t now) {
    // Two failures in a row are not enough while the last success is recent. The middle test
    // guards the unsigned subtraction: with last_ok 500 and now 400 it would wrap to a huge age.
    return r.fails_in_row >= 2 && now >= r.last_ok && now - r.last_ok >= PEERSTRUE_KEEP_SECS;
}

// Restores the book's rules after a load or a change: normalized addresses, no duplicates, no own
// address, no address both saved and recorded, and no expired records. Saved entries keep their
// order, while records are sorted.
void normalize_peerstrue(PeerTrueBook& book) {
    const uint64_t now = unix_now_secs();
    PeerTrueData& d = book.data;
    d.version = 1;
    std::vector<std::string> saved;
    std::unordered_set<std::string> saved_set;
    for (const std::string& s : d.saved) {
        auto a = normalize_peer_addr(s);
        if (a && !is_own_addr(*a) && saved_set.insert(*a).second) saved.push_back(std::move(*a));
    }
    std::vector<PeerTrueInfo> records;
    std::unordered_set<std::string> seen;
    for (PeerTrueInfo& r : d.records) {
        auto a = normalize_peer_addr(r.addr);
        // The insert into seen stands last, so an expired record does not block a later live one
        // with the same address.
        if (!a || is_own_addr(*a) || saved_set.contains(*a) || peerstrue_record_expired(r, now) ||
            !seen.insert(*a).second) {
            continue;
        }
        r.addr = std::move(*a);
        records.push_back(std::move(r));
    }
    std::sort(records.begin(), records.end(), [](const PeerTrueInfo& x, const PeerTrueInfo& y) {
        // Latest success first, then the higher success count; the address settles what is left,
        // so the order does not depend on the input.
        if (x.last_ok != y.last_ok) return x.last_ok > y.last_ok;
        if (x.ok != y.ok) return x.ok > y.ok;
        return x.addr < y.addr;
    });
    d.saved = std::move(saved);
    d.records = std::move(records);
}

bool remove_saved_peer(PeerTrueBook& book, const std::string& addr) {
    return std::erase(book.data.saved, addr) != 0;
}

bool remove_peerstrue_records(PeerTrueBook& book, const std::string& addr) {
    return std::erase_if(book.data.records,
                         [&](const PeerTrueInfo& r) { return r.addr == addr; }) != 0;
}

// Whether the address is on the saved priority list, which keeps no book record.
static bool on_saved_list(const PeerTrueBook& book, const std::string& addr) {
    const auto& saved = book.data.saved;
    return std::find(saved.begin(), saved.end(), addr) != saved.end();
}

static std::vector<PeerTrueInfo>::iterator record_of(PeerTrueBook& book, const std::string& addr) {
    auto& recs = book.data.records;
    // The iterator is good only until records are added, removed or normalized.
    return std::find_if(recs.begin(), recs.end(),
                        [&](const PeerTrueInfo& r) { return r.addr == addr; });
}

// Calls f(book, record) under the book's lock with the book loaded; `record` is the address's
// record or the end of the records. An address on the saved list keeps no record: f is not
// called.
template <class F>
static void with_book_record(const std::string& addr, F&& f) {
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    PeerTrueBook& book = g.value;
    load_peerstrue(book);
    if (on_saved_list(book, addr)) return;
    // f runs with the lock held, so it must not call is_tried_peer, is_saved_peer or another
    // function that locks the book.
    f(book, record_of(book, addr));
}

void note_peer_success(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr || is_own_addr(*addr) || is_banned(*addr)) return;
    {
        auto& meta = peer_book_meta();
        std::lock_guard lock(meta.mu);
        PeerBookMeta& m = meta.value;
        // A repeated success does not move the address in the order, so past the cap the one first
        // seen longest ago goes. Its record in the book is not touched by that.
        if (m.tried.insert(*addr).second) {
            m.tried_order.push_back(*addr);
            while (m.tried_order.size() > PEERS_FILE_CAP) {
                m.tried.erase(m.tried_order.front());
                m.tried_order.pop_front();
            }
        }
    }
    uint64_t now = unix_now_secs();
    with_book_record(*addr, [&](PeerTrueBook& book, auto it) {
        if (it != book.data.records.end()) {
            it->fails_in_row = 0;
            // Stops at the maximum, since wrapping to 0 would rank the best peer last among
            // equals.
            if (it->ok != UINT64_MAX) ++it->ok;
            it->last_ok = now;
        } else {
            book.data.records.push_back(PeerTrueInfo{*addr, 0, 1, now, 0});
        }
        // The new last_ok changes the record's place in the order. This rebuilds the vector, so
        // the iterator may not be used afterwards.
        normalize_peerstrue(book);
        save_peerstrue_soon(book);
    });
}

void note_connect_failure(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr) return;
    uint64_t now = unix_now_secs();
    with_book_record(*addr, [&](PeerTrueBook& book, auto it) {
        // A failure does not create a record; an address enters the book by a success.
        if (it == book.data.records.end()) return;
        // Stops at 255: a wrap to 0 would make a long dead peer look as if it had just answered.
        if (it->fails_in_row != UINT8_MAX) ++it->fails_in_row;
        it->last_fail = now;
        if (peerstrue_record_expired(*it, now)) {
            // Removes by address and so ends the iterator's use; the log line below takes its text
            // from addr. A second failure soon after a success leaves the record in place until a
            // later check finds it old enough.
            remove_peerstrue_records(book, *addr);
            P2P_WARN_FOR(*addr,
                         "peerstrue removed after 2 failed connects: " + escape_control(*addr));
        }
        save_peerstrue_soon(book);
    });
}

bool is_tried_peer(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr) return false;
    {
        std::lock_guard lock(peer_book_meta().mu);
        // Answers from this run's handshakes first, without the peerstrue book. The two locks are
        // taken one after the other, and the result matches membership in tried_peers.
        if (peer_book_meta().value.tried.contains(*addr)) return true;
    }
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    load_peerstrue(g.value);
    return on_saved_list(g.value, *addr) || record_of(g.value, *addr) != g.value.data.records.end();
}

bool is_saved_peer(std::string_view text) {
    auto addr = normalize_peer_addr(text);
    if (!addr) return false;
    auto& g = peer_true_book();
    std::lock_guard lock(g.mu);
    // The saved list comes from the file, so the first question may have to read it.
    load_peerstrue(g.value);
    const auto& saved = g.value.data.saved;
    return std::find(saved.begin(), saved.end(), *addr) != saved.end();
}

void reset_peer_book_tables_for_tests() {
    std::lock_guard lock(peer_book_meta().mu);
    // Clears sources and tried marks alone; the ban list, the peerstrue book and the files stay as
    // they are.
    peer_book_meta().value = {};
}

}  // namespace varnok
