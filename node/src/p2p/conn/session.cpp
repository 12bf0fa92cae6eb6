#include "p2p/conn/session.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <list>
#include <variant>

#include "chain/apply.h"
#include "chain/chain.h"
#include "p2p/conn/handshake.h"
#include "p2p/conn/listener.h"
#include "p2p/frames/frame_io.h"
#include "p2p/net_log.h"
#include "p2p/peers/books.h"
#include "p2p/peers/dial.h"
#include "p2p/peers/limits.h"
#include "p2p/sync/mempool_sync.h"
#include "p2p/sync/peer_state.h"
#include "p2p/sync/requests.h"
#include "p2p/sync/stream.h"
#include "p2p/sync/sync.h"
#include "p2p/sync/template_stale.h"
#include "p2p/tables.h"
#include "p2p/tunables.h"

namespace varnok {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using SessionEnd = std::expected<void, NetError>;

namespace {

constexpr auto TOKEN = asio::as_tuple(asio::use_awaitable);
constexpr size_t CONTROL_QUEUE = 1024;
constexpr auto PEERS_MSG_MIN_SPACING = std::chrono::seconds(30);
// Blocks refused in a row (none from this peer stored in between) that end the session.
constexpr unsigned REFUSED_BLOCKS_LIMIT = 8;
// Items of the peer that failed their own checks (decoding, signature) in a row, none of its
// items admitted in between, that end the session.
constexpr unsigned FAULTY_ITEMS_LIMIT = 8;
// A session whose dropped messages (asked too often, sent again, not wanted) reach this
// count within one window, and outnumber the messages that did something, is ended.
constexpr unsigned DROPPED_LIMIT = 40;
constexpr auto DROP_WINDOW = std::chrono::seconds(10);

Guarded<std::optional<SessionTimings>>& test_timings() {
    static Guarded<std::optional<SessionTimings>> t;
    return t;
}

NetError broken_pipe(std::string text) {
    return NetError{NetErrKind::BrokenPipe, std::move(text), {}};
}

NetError timed_out(std::string text) {
    return NetError{NetErrKind::TimedOut, std::move(text), {}};
}

// Writes one frame; fails with a time-out when the socket takes no byte for `idle`.
asio::awaitable<SessionEnd> write_watched(tcp::socket& sock, const NetMsg& m,
                                          std::chrono::milliseconds idle) {
    auto frame = encode_frame(m);
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    asio::steady_timer timer(co_await asio::this_coro::executor);
    size_t from = 0;
    while (from < frame->size()) {
        timer.expires_after(idle);
        auto r = co_await (sock.async_write_some(
                               asio::buffer(frame->data() + from, frame->size() - from), TOKEN) ||
                           timer.async_wait(TOKEN));
        if (r.index() == 1) co_return std::unexpected(timed_out("write timed out"));
        auto [ec, n] = std::get<0>(r);
        if (ec) co_return std::unexpected(net_error_from(ec));
        if (n == 0) {
            co_return std::unexpected(
                NetError{NetErrKind::WriteZero, "failed to write whole buffer", {}});
        }
        from += n;
    }
    co_return SessionEnd{};
}

// One queue as the writer sees it: a message taken and not yet written, a receive in flight,
// or the end of the queue.
struct Inbox {
    std::optional<NetMsg> msg;
    bool waiting = false;
    bool closed = false;
};

struct WriterState {
    Inbox control;
    Inbox bulk;
    std::shared_ptr<asio::steady_timer> wake;  // the writer's own wait
};

void arm(WriterReceiver& rx, Inbox WriterState::*which, const std::shared_ptr<WriterState>& st,
         const asio::any_io_executor& ex) {
    Inbox& in = (*st).*which;
    if (in.msg || in.waiting || in.closed) return;
    if (auto m = rx.try_receive()) {
        in.msg = std::move(m);
        return;
    }
    in.waiting = true;
    rx.receive(asio::bind_executor(ex, [st, which](std::optional<NetMsg> m) {
        Inbox& box = (*st).*which;
        box.waiting = false;
        if (m) {
            box.msg = std::move(m);
        } else {
            box.closed = true;
        }
        st->wake->cancel();
    }));
}

// Writes the control queue's messages before the bulk queue's, until both are closed and
// empty or a write fails.
asio::awaitable<SessionEnd> writer_task(std::shared_ptr<tcp::socket> sock,
                                        std::shared_ptr<SessionLink> link, WriterReceiver control,
                                        WriterReceiver bulk, std::chrono::milliseconds idle) {
    auto ex = co_await asio::this_coro::executor;
    auto st = std::make_shared<WriterState>();
    st->wake = std::make_shared<asio::steady_timer>(ex);
    for (;;) {
        arm(control, &WriterState::control, st, ex);
        arm(bulk, &WriterState::bulk, st, ex);
        Inbox* from = st->control.msg ? &st->control : st->bulk.msg ? &st->bulk : nullptr;
        if (!from) {
            if (st->control.closed && st->bulk.closed) co_return SessionEnd{};
            st->wake->expires_at(asio::steady_timer::time_point::max());
            co_await st->wake->async_wait(TOKEN);
            continue;
        }
        NetMsg m = std::move(*from->msg);
        from->msg.reset();
        link->wake_room();
        auto r = co_await write_watched(*sock, m, idle);
        if (!r) co_return r;
    }
}

void writer_finished(const std::shared_ptr<SessionLink>& link,
                     const std::shared_ptr<tcp::socket>& sock, std::exception_ptr e,
                     SessionEnd result) {
    link->writer_ended = true;
    link->writer_panicked = e != nullptr;
    link->writer_result = std::move(result);
    link->wake_room();
    link->ended.cancel();
    boost::system::error_code ec;
    sock->shutdown(tcp::socket::shutdown_both, ec);
    sock->close(ec);
}

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown failure";
    }
}

struct StreamTask {
    bool done = false;
    std::optional<std::string> failure;
    std::shared_ptr<asio::cancellation_signal> cancel;
};

class Session {
public:
    Session(std::shared_ptr<Chain> chain, std::shared_ptr<tcp::socket> sock, std::string peer,
            bool inbound, asio::any_io_executor ex)
        : chain_(std::move(chain)),
          store_(chain_->store()),
          sock_(std::move(sock)),
          peer_(std::move(peer)),
          log_peer_(escape_control(peer_)),
          inbound_(inbound),
          ex_(ex),
          link_(std::make_shared<SessionLink>(ex)),
          timings_(session_timings()),
          bulk_size_(block_bulk_queue()),
          pre_cap_(pre_handshake_max_frame()),
          hello_secs_(HELLO_TIMEOUT_SECS.get()),
          spacing_(getblocks_min_interval_ms()),
          violation_limit_(getblocks_max_violations()),
          caps_{mempool_request().max_items},
          last_mempool_req_(mono_now() - std::chrono::seconds(3600)) {
        boost::system::error_code ec;
        auto remote = sock_->remote_endpoint(ec);
        if (!ec) remote_ip_ = remote.address();
    }

    asio::awaitable<SessionEnd> run();

private:
    asio::awaitable<SessionEnd> reader();
    asio::awaitable<SessionEnd> hello_timer();
    asio::awaitable<SessionEnd> writer_watch();
    asio::awaitable<SessionEnd> ticker(size_t which);
    asio::awaitable<std::optional<SessionEnd>> handle(NetMsg m);
    asio::awaitable<void> on_tip(msg::Tip tip);
    std::optional<SessionEnd> on_getblocks(uint64_t from_height);
    std::optional<SessionEnd> on_block(Block block);
    std::optional<SessionEnd> refused_block(const std::string& error, bool source_fault);
    std::optional<SessionEnd> on_item(PoolKind kind, const Bytes& raw);
    std::optional<SessionEnd> faulty_item(PoolKind kind);
    // False when the message came too soon after the last and was dropped.
    bool on_peers(const std::vector<std::string>& addrs);
    void mempool_check(uint64_t peer_height);
    void on_tick(size_t which);
    asio::awaitable<void> request_blocks(uint64_t from, uint64_t common, bool first,
                                         bool again = false);
    asio::awaitable<bool> keep_request_spacing();
    asio::awaitable<bool> spend_msg_budget(uint64_t frame_len);
    // Counts a message that did nothing; the end of the session when the peer's messages are
    // mostly such.
    std::optional<SessionEnd> dropped();
    void kept() { ++kept_; }
    // The peer delivered something of use: a block or an item that went into the pool.
    void useful() {
        if (inbound_) note_inbound_useful(peer_);
    }
    // Our best tip to this peer, behind whatever control messages are queued.
    void send_own_tip() { control_.try_send(NetMsg(best_tip_msg(store_))); }
    asio::awaitable<void> send_pong() {
        NetMsg pong(msg::Pong{});
        co_await send_waiting(link_, control_, std::move(pong));
    }

    std::shared_ptr<Chain> chain_;
    Storage& store_;
    std::shared_ptr<tcp::socket> sock_;
    std::string peer_;
    std::string log_peer_;
    bool inbound_;
    asio::any_io_executor ex_;
    std::shared_ptr<SessionLink> link_;
    SessionTimings timings_;
    uint64_t bulk_size_;
    uint64_t pre_cap_;
    uint64_t hello_secs_;
    std::chrono::milliseconds spacing_;
    uint64_t violation_limit_;
    DecodeCaps caps_;  // a snapshot keeps no more items than our request asks for
    // The key of the per-IP message budget.
    std::optional<IpAddr> remote_ip_;

    WriterSender control_;
    WriterSender bulk_;
    bool handshake_done_ = false;
    bool peers_sent_ = false;
    std::optional<uint64_t> peer_height_;
    Instant last_mempool_req_;
    std::optional<Instant> last_mempool_answer_;
    std::optional<Instant> last_peers_msg_;
    GetBlocksPacer pacer_;
    std::list<std::shared_ptr<StreamTask>> streams_;
    BlockRequests requests_;
    // Blocks of this peer refused since the last one stored; only the first is logged.
    unsigned refused_in_row_ = 0;
    // Faulty items since the last one admitted; only the first is logged.
    unsigned faulty_in_row_ = 0;
    // Messages of the current drop window that were dropped and that were not.
    Instant drop_window_start_ = mono_now();
    unsigned dropped_ = 0;
    unsigned kept_ = 0;
    unsigned pings_out_ = 0;  // our Pings not yet answered
};

asio::awaitable<SessionEnd> Session::run() {
    auto [control_tx, control_rx] = make_writer_queue(CONTROL_QUEUE);
    auto [bulk_tx, bulk_rx] = make_writer_queue(bulk_size_);
    control_ = std::move(control_tx);
    bulk_ = std::move(bulk_tx);
    register_peer(PeerEntry{peer_, mono_now(), control_, inbound_});

    auto link = link_;
    auto sock = sock_;
    asio::co_spawn(
        ex_,
        writer_task(sock_, link_, std::move(control_rx), std::move(bulk_rx), timings_.writer_idle),
        [link, sock](std::exception_ptr e, SessionEnd r) {
            writer_finished(link, sock, e, std::move(r));
        });

    NetMsg hello(own_hello());
    co_await send_waiting(link_, control_, std::move(hello));
    NetMsg tip(best_tip_msg(store_));
    co_await send_waiting(link_, control_, std::move(tip));

    auto r = co_await (reader() || hello_timer() || writer_watch() || ticker(0) || ticker(1) ||
                       ticker(2) || ticker(3));
    SessionEnd result = std::visit([](auto& v) -> SessionEnd { return std::move(v); }, r);

    for (auto& t : streams_) {
        if (!t->done) t->cancel->emit(asio::cancellation_type::terminal);
    }
    streams_.clear();
    control_ = WriterSender();
    bulk_ = WriterSender();
    note_session_end(store_, peer_);
    co_return result;
}

asio::awaitable<SessionEnd> Session::reader() {
    asio::steady_timer limit(ex_);
    for (;;) {
        limit.expires_after(timings_.frame_wait);
        uint64_t cap = handshake_done_ ? MAX_FRAME_BODY : pre_cap_;
        uint64_t frame_len = 0;
        auto r = co_await (read_frame(*sock_, cap, caps_, &frame_len) || limit.async_wait(TOKEN));
        if (r.index() == 1) {
            if (!handshake_done_) co_return std::unexpected(timed_out("hello timeout"));
            co_return SessionEnd{};
        }
        auto& frame = std::get<0>(r);
        if (!frame) {
            if (!handshake_done_) co_return std::unexpected(std::move(frame.error()));
            co_return SessionEnd{};
        }
        touch_peer(peer_);
        // Every message is paid from the sender's budget before the next is read, so a
        // sender past it is read no faster than the budget allows (its socket fills up) and
        // costs the node no more. Free: blocks of our own download (they come as fast as we
        // asked), the Hello that completes the handshake (whose sessions the ban rules
        // count) and GetBlocks (paced by a rule of their own). A Tip pays the message budget
        // only: what of its locator is not kept is dropped as it is decoded.
        const bool free =
            (std::holds_alternative<msg::Block>(*frame) && download_state().peer == peer_) ||
            (std::holds_alternative<msg::Hello>(*frame) && !handshake_done_) ||
            std::holds_alternative<msg::GetBlocks>(*frame);
        const uint64_t paid = std::holds_alternative<msg::Tip>(*frame) ? 0 : frame_len;
        if (!free && !co_await spend_msg_budget(paid)) co_return SessionEnd{};
        if (auto end = co_await handle(std::move(*frame))) co_return std::move(*end);
    }
}

asio::awaitable<SessionEnd> Session::hello_timer() {
    asio::steady_timer t(ex_);
    // A time-out beyond what the clock can hold never fires.
    auto until = checked_add_secs(asio::steady_timer::clock_type::now(), hello_secs_);
    t.expires_at(until.value_or(asio::steady_timer::time_point::max()));
    co_await t.async_wait(TOKEN);
    if (!handshake_done_) co_return std::unexpected(timed_out("hello timeout"));
    t.expires_at(asio::steady_timer::time_point::max());
    co_await t.async_wait(TOKEN);
    co_return SessionEnd{};
}

asio::awaitable<SessionEnd> Session::writer_watch() {
    while (!link_->writer_ended) {
        co_await link_->ended.async_wait(TOKEN);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return SessionEnd{};
    }
    if (handshake_done_) co_return SessionEnd{};
    if (link_->writer_panicked) co_return std::unexpected(broken_pipe("writer panicked"));
    if (!link_->writer_result) co_return std::unexpected(link_->writer_result.error());
    co_return std::unexpected(broken_pipe("writer ended"));
}

asio::awaitable<SessionEnd> Session::ticker(size_t which) {
    asio::steady_timer t(ex_);
    auto next = asio::steady_timer::clock_type::now();
    for (;;) {
        t.expires_at(next);
        co_await t.async_wait(TOKEN);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return SessionEnd{};
        if (handshake_done_) on_tick(which);
        next += timings_.ticks[which];
    }
}

void Session::on_tick(size_t which) {
    switch (which) {
        case 0:
            send_own_tip();
            break;
        case 1:
            if (control_.try_send(NetMsg(msg::Ping{}))) ++pings_out_;
            break;
        case 2:
            control_.try_send(NetMsg(msg::Peers{own_peers_list()}));
            break;
        default:
            if (peer_height_) mempool_check(*peer_height_);
            break;
    }
}

// Takes one message of `frame_len` bytes from the remote IP's budgets, waiting (and reading
// nothing meanwhile) until they have room. False when the session is ending.
asio::awaitable<bool> Session::spend_msg_budget(uint64_t frame_len) {
    if (!remote_ip_) co_return true;
    asio::steady_timer t(ex_);
    while (auto wait = msg_budget_take(*remote_ip_, frame_len)) {
        t.expires_after(*wait);
        co_await t.async_wait(TOKEN);
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
}

std::optional<SessionEnd> Session::dropped() {
    const Instant now = mono_now();
    if (now - drop_window_start_ >= DROP_WINDOW) {
        drop_window_start_ = now;
        dropped_ = kept_ = 0;
    }
    ++dropped_;
    if (dropped_ < DROPPED_LIMIT || dropped_ <= kept_) return std::nullopt;
    P2P_WARN_FOR(peer_, "disconnect " + log_peer_ + ": " + std::to_string(dropped_) +
                            " of its last " + std::to_string(dropped_ + kept_) +
                            " messages dropped");
    return std::unexpected(invalid_data("mostly dropped messages"));
}

asio::awaitable<std::optional<SessionEnd>> Session::handle(NetMsg m) {
    if (!handshake_done_) {
        if (auto* hello = std::get_if<msg::Hello>(&m)) {
            if (auto ok = check_hello(*hello, peer_); !ok) co_return std::unexpected(ok.error());
            handshake_done_ = true;
            note_handshake(peer_);
            if (!inbound_) note_peer_success(peer_);
            if (!peers_sent_) {
                peers_sent_ = true;
                control_.try_send(NetMsg(msg::Peers{own_peers_list()}));
            }
            kept();
        } else if (std::holds_alternative<msg::Ping>(m)) {
            kept();
            co_await send_pong();
        } else {
            co_return dropped();
        }
        co_return std::nullopt;
    }
    switch (m.index()) {
        case 1:
            kept();
            co_await on_tip(std::move(std::get<msg::Tip>(m)));
            break;
        case 2:
            kept();
            co_return on_getblocks(std::get<msg::GetBlocks>(m).from_height);
        case 3:
            co_return on_block(std::move(std::get<msg::Block>(m).block));
        case 4:
            if (!on_peers(std::get<msg::Peers>(m).addrs)) co_return dropped();
            kept();
            break;
        case 5:
            co_return on_item(PoolKind::Tx, std::get<msg::Tx>(m).raw);
        case 6:
            co_return on_item(PoolKind::Pub, std::get<msg::Pub>(m).raw);
        case 7:
            co_return on_item(PoolKind::Priv, std::get<msg::Priv>(m).raw);
        case 8:
            if (!mempool_answer_due(last_mempool_answer_, mono_now())) co_return dropped();
            kept();
            control_.try_send(NetMsg(answer_get_mempool(store_, std::get<msg::GetMempool>(m))));
            break;
        case 9:
            kept();
            admit_snapshot(store_, peer_, std::get<msg::MempoolSnapshot>(m));
            break;
        case 10:
            kept();
            co_await send_pong();
            break;
        case 11:  // Pong: one per Ping of ours
            if (pings_out_ == 0) co_return dropped();
            --pings_out_;
            kept();
            break;
        default:  // a second Hello
            co_return dropped();
    }
    co_return std::nullopt;
}

void Session::mempool_check(uint64_t peer_height) {
    auto due = checked_add_secs(last_mempool_req_, MEMPOOL_REQ_MIN_SECS.get());
    Instant now = mono_now();
    if (!due || now < *due) return;
    if (!mempool_behind(store_, peer_height)) return;
    control_.try_send(NetMsg(mempool_request()));
    last_mempool_req_ = now;
}

// Waits until a GetBlocks sent now reaches the peer no sooner after the previous one than
// its pacer asks; a request that came too soon would be ignored and leave the download
// waiting for nothing. False when the session is ending.
asio::awaitable<bool> Session::keep_request_spacing() {
    const auto wait = requests_.wait_before_next(mono_now(), spacing_);
    if (wait == Instant::duration::zero()) co_return true;
    asio::steady_timer t(ex_);
    t.expires_after(wait);
    co_await t.async_wait(TOKEN);
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<void> Session::request_blocks(uint64_t from, uint64_t common, bool first,
                                              bool again) {
    if (!co_await keep_request_spacing()) co_return;
    if (!note_block_request(peer_, from, common)) co_return;
    if (first) {
        P2P_INFO_FOR(peer_,
                     "sync start: source=" + log_peer_ + " from_height=" + std::to_string(from));
    }
    requests_.sent(from, again, mono_now());
    NetMsg req(msg::GetBlocks{from});
    bool queued = co_await send_waiting(link_, control_, std::move(req));
    if (!queued) {
        clear_download(peer_);
    }
}

asio::awaitable<void> Session::on_tip(msg::Tip tip) {
    peer_height_ = tip.height;
    record_peer_tip(peer_, tip);
    select_sync_source(store_);
    mempool_check(tip.height);
    if (!is_sync_source(peer_)) co_return;
    uint64_t common = find_common_height(store_, tip.locator);
    bool head = locator_head_on_main_chain(store_, tip.locator, common);
    DownloadState dl = download_state();
    if (dl.peer && *dl.peer != peer_) co_return;
    if (common >= tip.height) {
        reset_source_failures(peer_);
        if (dl.peer) send_own_tip();
        clear_download(peer_);
        requests_.caught_up();
        co_return;
    }
    if (!dl.peer) {
        co_await request_blocks(common + 1, common, true);
        co_return;
    }
    const auto next = requests_.at_tip(common, head, dl.requested_from.value_or(0), mono_now());
    if (!next) co_return;
    // The source gets our tip once per chunk rather than after every block.
    if (!next->again) send_own_tip();
    co_await request_blocks(next->from, common, false, next->again);
}

std::optional<SessionEnd> Session::on_getblocks(uint64_t from_height) {
    bool running = false;
    for (auto it = streams_.begin(); it != streams_.end();) {
        if (!(*it)->done) {
            running = true;
            ++it;
            continue;
        }
        if ((*it)->failure) {
            P2P_WARN_FOR(peer_, "block stream task for " + log_peer_ +
                                    " ended unexpectedly: " + *(*it)->failure);
        }
        it = streams_.erase(it);
    }
    switch (getblocks_pacer_check(pacer_, mono_now(), running, spacing_, violation_limit_)) {
        case PacerVerdict::Ignore:
            return std::nullopt;
        case PacerVerdict::Refuse:
            P2P_WARN_FOR(peer_,
                         "disconnect " + log_peer_ + ": repeated overlapping GetBlocks requests");
            return std::unexpected(invalid_data("GetBlocks rate limit exceeded"));
        case PacerVerdict::Serve:
            break;
    }
    auto task = std::make_shared<StreamTask>();
    task->cancel = std::make_shared<asio::cancellation_signal>();
    streams_.push_back(task);
    asio::co_spawn(ex_, serve_block_stream(chain_, link_, bulk_, control_, from_height),
                   asio::bind_cancellation_slot(task->cancel->slot(), [task](std::exception_ptr e) {
                       task->done = true;
                       if (e) task->failure = describe(e);
                   }));
    return std::nullopt;
}

std::optional<SessionEnd> Session::on_block(Block block) {
    bool from_download = download_state().peer == peer_;
    uint64_t height = block.header.height;
    if (!from_download) {
        uint64_t tip_height = best_tip_of(store_).first;
        if (height > tip_height && height - tip_height > 2) return dropped();
    }
    // The peer spaces our requests whether or not the download was dropped meanwhile.
    const bool in_chunk = requests_.arrived(height, from_download, mono_now());
    H256 hash = block.header.hash();
    if (store_.get_meta_or_absent(hash)) {
        // A block we had is no progress, but it does belong to the chunk.
        if (!in_chunk) return dropped();
        requests_.chunk_block(height);
        kept();
        return std::nullopt;
    }
    // A block the source relayed ahead of the chunk that brings its parent: dropped, the
    // chunk and the requests after it bring it again.
    if (from_download && !store_.get_meta_or_absent(block.header.prev_hash)) {
        return refused_block("unknown parent", false);
    }
    auto applied = apply_received_block(*chain_, block);
    if (!applied) return refused_block(applied.error(), true);
    refused_in_row_ = 0;
    kept();
    useful();
    template_stale_flag.store(true);
    // A block stored on a side branch counts as progress of the download too.
    if (from_download) {
        note_download_progress(peer_, std::max(best_tip_of(store_).first, height));
        if (in_chunk) requests_.chunk_block(height);
    }
    broadcast_msg(NetMsg(msg::Block{std::move(block)}), peer_);
    // The source of a download hears our tip at the end of each chunk instead (on_tip).
    std::optional<std::string> left_out;
    if (from_download) left_out = peer_;
    if (any_peer_besides(left_out)) broadcast_msg(NetMsg(best_tip_msg(store_)), left_out);
    if (from_download) reset_source_failures(peer_);
    return std::nullopt;
}

// A refused block costs the peer a source cool-down when it is at fault; the first of a run
// is logged, and a run of them ends the session.
std::optional<SessionEnd> Session::refused_block(const std::string& error, bool source_fault) {
    ++refused_in_row_;
    if (source_fault) {
        auto [n, c] = source_cooldown(peer_);
        if (refused_in_row_ == 1) {
            P2P_WARN_FOR(peer_, "reject block from " + log_peer_ + " err=" + escape_control(error) +
                                    " failure=" + std::to_string(n) +
                                    " cooldown=" + std::to_string(c) + "s");
        }
        select_sync_source(store_);
    }
    if (refused_in_row_ < REFUSED_BLOCKS_LIMIT) return std::nullopt;
    P2P_WARN_FOR(peer_, "disconnect " + log_peer_ + ": " + std::to_string(refused_in_row_) +
                            " refused blocks in a row, last err=" + escape_control(error));
    return std::unexpected(invalid_data("repeated refused blocks"));
}

std::optional<SessionEnd> Session::on_item(PoolKind kind, const Bytes& raw) {
    if (!relay_size_ok(kind, raw.size())) {
        const char* text = kind == PoolKind::Tx    ? "bad tx size"
                           : kind == PoolKind::Pub ? "bad msg size"
                                                   : "bad privmsg size";
        return std::unexpected(invalid_data(text));
    }
    // The sender's share of the node-wide budget is charged once the item has passed its
    // own checks: garbage costs nobody else's share.
    if (remote_ip_ ? !relay_room(*remote_ip_, raw.size()) : !rate_allow(peer_, raw.size())) {
        return dropped();
    }
    const PeerItem verdict = admit_peer_item(store_, kind, raw);
    if (verdict == PeerItem::Faulty) return faulty_item(kind);
    if (remote_ip_) relay_charge(*remote_ip_, raw.size());
    faulty_in_row_ = 0;
    kept();
    if (verdict != PeerItem::Added) return std::nullopt;
    useful();
    NetMsg relay = kind == PoolKind::Tx    ? NetMsg(msg::Tx{raw})
                   : kind == PoolKind::Pub ? NetMsg(msg::Pub{raw})
                                           : NetMsg(msg::Priv{raw});
    broadcast_msg(std::move(relay), peer_);
    return std::nullopt;
}

// An item that failed its own checks, a fault of the peer like a garbage block: the first of
// a run is logged, and a run of them ends the session (and counts toward its IP's ban).
std::optional<SessionEnd> Session::faulty_item(PoolKind kind) {
    ++faulty_in_row_;
    const char* what = kind == PoolKind::Tx ? "tx" : kind == PoolKind::Pub ? "msg" : "privmsg";
    if (faulty_in_row_ == 1) {
        P2P_WARN_FOR(peer_,
                     std::string("reject ") + what + " from " + log_peer_ + ": fails its checks");
    }
    if (faulty_in_row_ < FAULTY_ITEMS_LIMIT) return std::nullopt;
    P2P_WARN_FOR(peer_, "disconnect " + log_peer_ + ": " + std::to_string(faulty_in_row_) +
                            " faulty items in a row");
    return std::unexpected(invalid_data("repeated faulty items"));
}

bool Session::on_peers(const std::vector<std::string>& addrs) {
    Instant now = mono_now();
    if (last_peers_msg_ && now >= *last_peers_msg_ &&
        now - *last_peers_msg_ < PEERS_MSG_MIN_SPACING) {
        return false;
    }
    last_peers_msg_ = now;
    merge_received_peers(addrs, peer_);
    return true;
}

}  // namespace

SessionTimings session_timings() {
    std::lock_guard lock(test_timings().mu);
    return test_timings().value.value_or(SessionTimings{});
}

void set_session_timings_for_tests(std::optional<SessionTimings> t) {
    std::lock_guard lock(test_timings().mu);
    test_timings().value = t;
}

asio::awaitable<std::expected<void, NetError>> peer_session(std::shared_ptr<Chain> chain,
                                                            tcp::socket stream,
                                                            std::string peer_addr, bool inbound) {
    auto ex = co_await asio::this_coro::executor;
    auto sock = std::make_shared<tcp::socket>(std::move(stream));
    Session session(std::move(chain), std::move(sock), std::move(peer_addr), inbound, ex);
    co_return co_await session.run();
}

}  // namespace varnok
