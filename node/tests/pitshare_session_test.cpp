// The pool client against a scripted pool on 127.0.0.1: the hello bytes, shares and blocks
// recomputed by the pool, every misbehaviour ending the session with its text, the block
// answers, reconnect delays, the bounded share queue and escaped pool text in the log, where
// a server repeating itself gets a few lines and a count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "log/limit.h"
#include "log/log.h"
#include "pitshare_client/session.h"
#include "temp_dir.h"

using namespace varnok;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The log of this test program, installed once.
const std::filesystem::path& log_dir() {
    // Function statics are initialised once, on the first call, in this order. The directory must
    // exist before its path goes into the environment, and both variables must be set before
    // install_logger runs.
    static varnok::testing::TempDir dir("pitshare_log");
    static bool installed = [] {
        setenv("VARNOK_LOG_DIR", dir.path().c_str(), 1);
        setenv("VARNOK_LOG_LEVEL", "info", 1);
        install_logger();
        return true;
    }();
    (void)installed;
    return dir.path();
}

// Reads the whole file afresh on each call. The log gathers the lines of all tests run so far in
// this process, so a test that counts lines must first note where its own part begins.
std::string log_text() {
    std::ifstream in(log_dir() / "log1");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The pool's side of one connection.
class Peer {
public:
    // The descriptor is borrowed: serve() accepts it and closes it once the script returns.
    explicit Peer(int fd) : fd_(fd) {}
    // The next line without its line feed, or none within `wait`.
    std::optional<std::string> line(std::chrono::milliseconds wait = 5000ms) {
        // One deadline covers all the reads for a line, so a client that sends byte by byte cannot
        // stretch the wait.
        const auto until = Clock::now() + wait;
        for (;;) {
            // One recv may bring several lines. They are handed out from the buffer first, and the
            // socket is read only when no complete line is left.
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string l = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return l;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the deadline decides
            // whether to wait on.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[4096];
            const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            // A closed connection gives the same empty result as a timeout. Scripts use this to
            // wait for the client to hang up.
            if (n <= 0) return std::nullopt;
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    void send(const std::string& text) {
        size_t off = 0;
        while (off < text.size()) {
            // A send may take only part of the text, hence the offset. MSG_NOSIGNAL turns a write
            // to a closed connection into an error return; without it SIGPIPE would end the test
            // program.
            const ssize_t n = ::send(fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // The nonce of a submit line, or none.
    std::optional<uint64_t> submit(std::chrono::milliseconds wait = 5000ms) {
        // The wait applies to each line anew, so skipped telemetry can make the whole call last
        // longer than `wait`.
        for (;;) {
            auto l = line(wait);
            if (!l) return std::nullopt;
            unsigned long long n = 0;
            char tail[32] = {};
            // Both conversions must succeed and the word must be submit. A telemetry line starts
            // with hashrate_hs, so it already fails at the literal part. The width 9 keeps the
            // word within tail.
            if (std::sscanf(l->c_str(), "{\"nonce\":%llu,\"op\":\"%9[a-z]\"}", &n, tail) == 2 &&
                std::string(tail) == "submit")
                return n;
            // telemetry lines are skipped
        }
    }

private:
    int fd_;
    std::string buf_;
};

using Script = std::function<void(Peer&, int connection)>;

// Accepts connections on an ephemeral port of 127.0.0.1 and runs the script on each in turn.
class ScriptedPool {
public:
    // The bind leaves the port at 0, so the system picks a free one and getsockname reads it back.
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    explicit ScriptedPool(Script script) : script_(std::move(script)) {
        lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(lfd_, 8), 0);
        socklen_t len = sizeof a;
        ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // serve() looks at done_ only between connections, so the join waits for a running script to
    // finish. The listening socket is closed after that, when no thread polls it any more.
    ~ScriptedPool() {
        done_ = true;
        thread_.join();
        ::close(lfd_);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::vector<Clock::time_point> accepts() {
        std::lock_guard lk(mu_);
        return accepts_;
    }

private:
    void serve() {
        for (int n = 0; !done_;) {
            pollfd p{lfd_, POLLIN, 0};
            // The short poll of 20 ms lets the loop notice done_ while no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept(lfd_, nullptr, nullptr);
            if (fd < 0) continue;
            {
                std::lock_guard lk(mu_);
                // Taken before the script runs, so the gap between two entries includes the time
                // the script spent on the earlier connection.
                accepts_.push_back(Clock::now());
            }
            Peer peer(fd);
            // Connections are served one at a time; a second client waits in the listen backlog
            // meanwhile. The number passed counts from 0.
            script_(peer, n++);
            ::close(fd);
        }
    }

    Script script_;
    int lfd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> done_{false};
    // Started in the constructor's body and not in the initialiser list, because mu_ and accepts_
    // are declared after it and must exist before serve() uses them.
    std::thread thread_;
    std::mutex mu_;
    std::vector<Clock::time_point> accepts_;
};

// A hash meets a target when it is not greater, so only a hash of all zero bits would meet this
// one. Jobs with it keep the workers busy without ever finding a block in practice.
const std::string ZERO = std::string(64, '0');
const std::string EASY = "0f" + std::string(62, 'f');     // one hash in 16
const std::string SHARE = "000f" + std::string(60, 'f');  // one hash in 4,096
const std::string EXTRA = "abcdefghijklmnopqrstuvwxyz012345";

// The defaults make a quiet job: no share target and a block target out of reach, so the client
// has nothing to submit.
struct JobSpec {
    std::string id = "j1";
    std::string target = ZERO;
    std::optional<std::string> share;
    std::string extra = EXTRA;
    uint64_t height = 9;
};

JobSpec job_spec(std::string id, std::string target = ZERO,
                 std::optional<std::string> share = std::nullopt) {
    JobSpec j;
    j.id = std::move(id);
    j.target = std::move(target);
    j.share = std::move(share);
    return j;
}

// The strings go into the JSON as they are, so an id with a control character must come already
// escaped. The version, timestamp and the repeated digit 1 are fixed here and must agree with what
// meets() fills in.
std::string job_line(const JobSpec& j) {
    const std::string h32 = std::string(64, '1');
    return R"({"op":"job","job":{"job_id":")" + j.id + R"(","version":1,"height":)" +
           std::to_string(j.height) + R"(,"prev_hash_be_hex":")" + h32 +
           R"(","timestamp":1754600000,"target_be_hex":")" + j.target + R"(","extra_ascii32":")" +
           j.extra + R"(","miner_addr_hex32":")" + h32 + R"(","merkle_tx_be_hex":")" + h32 +
           R"(","merkle_pub_be_hex":")" + h32 + R"(","merkle_priv_be_hex":")" + h32 + "\"" +
           (j.share ? R"(,"share_target_be_hex":")" + *j.share + "\"" : "") + "}}\n";
}

const std::string WELCOME = "{\"op\":\"welcome\",\"session\":\"s1\"}\n";

// The pool's own reading of a nonce against a target of the job.
bool meets(const JobSpec& j, uint64_t nonce, const std::string& target_hex) {
    // The header is rebuilt from the job alone, apart from the client's own preimage code, so a
    // wrong byte order or field in the client shows up as a nonce that misses its target.
    Header h;
    h.version = 1;
    h.height = j.height;
    h.prev_hash = *h256_from_hex(std::string(64, '1'));
    h.timestamp = 1754600000;
    h.target = *h256_from_hex(j.target);
    h.nonce = nonce;
    std::copy(j.extra.begin(), j.extra.end(), h.extra.begin());
    h.miner = h.merkle_tx = h.merkle_pub = h.merkle_priv = h.prev_hash;
    const auto pre = encode_pow_v1(h);
    // Not greater means that a hash equal to the target counts. The hash is compared as a
    // big-endian number.
    return !be_gt(sha256d(ByteView(pre.data(), pre.size())), *h256_from_hex(target_hex));
}

// Short waits let the timeout cases finish in well under a second each. The fields not set here
// keep their defaults.
PoolTimings fast() {
    PoolTimings t;
    t.reconnect_unit = 40ms;
    t.handshake = 600ms;
    t.block_answer = 600ms;
    return t;
}

std::expected<void, std::string> run_session(ScriptedPool& pool, const MiningStopFlag& stop,
                                             uint64_t workers = 1, PoolTimings timings = fast()) {
    // Called for its side effect: the logger must be installed before the session writes its first
    // line, whichever test runs first.
    log_dir();
    return pool_session_loop(pool.host(), "ab", workers, stop, timings);
}

}  // namespace

TEST(PoolSession, SharesAndBlocksAreRecomputedByThePool) {
    auto stop = make_flag();
    std::string hello;
    std::vector<uint64_t> shares;
    std::optional<uint64_t> block;
    bool all_good = true;
    // The two jobs separate the two kinds of submit: j1 can yield only shares, since its block
    // target is out of reach, and j2 only blocks, since it has no share target.
    const JobSpec j1 = job_spec("j1", ZERO, SHARE);
    const JobSpec j2 = job_spec("j2", EASY, std::nullopt);
    ScriptedPool pool([&](Peer& p, int) {
        hello = p.line().value_or("");
        p.send(job_line(j1));  // the job before the welcome completes the handshake too
        p.send(WELCOME);
        while (shares.size() < 3) {
            auto n = p.submit();
            if (!n) return;
            shares.push_back(*n);
            // Checking against ZERO as well shows that the nonce was sent as a share and is no
            // block.
            all_good &= meets(j1, *n, SHARE) && !meets(j1, *n, ZERO);
            p.send(
                "{\"op\":\"accepted\",\"kind\":\"share\",\"credit_diff1\":1.0,\"round_id\":\"r7\"}"
                "\n");
        }
        p.send(job_line(j2));
        for (;;) {  // shares of the old job may still be on their way
            auto n = p.submit();
            if (!n) return;
            if (meets(j2, *n, EASY)) {
                block = n;
                break;
            }
        }
        p.send("{\"op\":\"accepted\",\"kind\":\"block\"}\n");
        p.send(job_line(job_spec("j3")));
        // No submit is expected for j3, so this line only gives the session time to take up the
        // job before it is stopped.
        p.line(300ms);
        stop->store(true);
        // Keeps the connection open until the client hangs up. If the script returned at once, the
        // client could meet an end of file and report an error in place of a clean stop.
        p.line(2000ms);
    });
    auto r = run_session(pool, stop, 2);
    EXPECT_TRUE(r) << r.error();
    EXPECT_EQ(hello,
              "{\"account\":\"ab\",\"agent\":\"varnok-miner/0.3-setdiff\",\"op\":\"hello\"}");
    EXPECT_EQ(shares.size(), 3u);
    EXPECT_TRUE(all_good);
    ASSERT_TRUE(block);
    const std::string log = log_text();
    EXPECT_NE(log.find("pool session established: first job height=9 id=j1"), std::string::npos);
    EXPECT_NE(log.find("share accepted: +1 diff1, round=r7"), std::string::npos);
    // The second job arrives in the mining loop or in the wait after a share.
    EXPECT_TRUE(log.find("new job from server; restart mining on new template") !=
                    std::string::npos ||
                log.find("new job after share; restart workers") != std::string::npos);
}

TEST(PoolSession, EveryMisbehaviourEndsTheSessionWithItsText) {
    // The returned script captures copies, because it runs later on the pool's thread, when the
    // arguments of this helper are gone.
    auto handshake_then = [](std::string line, JobSpec job = {}) {
        return [line, job](Peer& p, int) {
            p.line();
            p.send(WELCOME);
            p.send(job_line(job));
            p.send(line);
            // The connection stays open, so the session has to end because of the line it was sent
            // and not because of a close.
            p.line(3000ms);
        };
    };
    JobSpec bad_hex;
    bad_hex.target = "zz";
    JobSpec bad_extra;
    bad_extra.extra = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    JobSpec easy = job_spec("e", EASY);
    // One hash in 16 is a share, so a submit follows almost at once, while no block can come
    // first.
    JobSpec shares = job_spec("s", ZERO, EASY);
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    // The expected texts are prefixes and also tell the phase: the same kind of bad frame reads
    // "handshake disconnected" before the first job and "server read failed" after it. The
    // oversized line has no line feed, so the limit must act on the unfinished buffer.
    const std::vector<Case> cases = {
        {"unknown op", handshake_then("{\"op\":\"ping\"}\n"),
         "server read failed: bad server frame: unknown variant `ping`"},
        {"missing field during the handshake",
         [](Peer& p, int) {
             p.line();
             p.send("{\"op\":\"welcome\"}\n");
             p.line(3000ms);
         },
         "handshake disconnected: bad server frame: missing field `session`"},
        {"duplicate field", handshake_then("{\"op\":\"pong\",\"op\":\"pong\"}\n"),
         "server read failed: bad server frame: duplicate field `op`"},
        {"wrong type", handshake_then("{\"op\":\"error\",\"code\":5,\"message\":\"x\"}\n"),
         "server read failed: bad server frame: invalid type: integer `5`, expected a string"},
        {"two objects on a line", handshake_then("{\"op\":\"pong\"}{\"op\":\"pong\"}\n"),
         "server read failed: bad server frame: trailing characters"},
        {"a line over 1 MiB", handshake_then(std::string(POOL_FRAME_MAX + 10, ' ')),
         "server read failed: server frame buffer too large"},
        {"bad hex", handshake_then("", bad_hex), "decode hex for target_be_hex"},
        {"bad extra", handshake_then("", bad_extra), "extra must be exactly 32 chars [a-z0-9]"},
        {"silence",
         [](Peer& p, int) {
             p.line();
             // Waits well beyond the 600 ms handshake limit of fast(), so the client's own timeout
             // ends the session.
             p.line(3000ms);
         },
         "handshake timeout: no Welcome from server"},
        {"welcome without a job",
         [](Peer& p, int) {
             p.line();
             p.send(WELCOME);
             p.line(3000ms);
         },
         "handshake timeout: no Job from server"},
        {"close", [](Peer& p, int) { p.line(); },
         "handshake disconnected: server closed connection (EOF)"},
        {"error during the handshake",
         [](Peer& p, int) {
             p.line();
             p.send("{\"op\":\"error\",\"code\":\"E1\",\"message\":\"nope\"}\n");
             p.line(3000ms);
         },
         "server error E1: nope"},
        {"close in the mining loop",
         [](Peer& p, int) {
             p.line();
             p.send(WELCOME);
             p.send(job_line(JobSpec()));
             // The pause lets the client finish the handshake and start mining; an immediate close
             // might be reported as a handshake failure.
             p.line(100ms);
         },
         "server read failed: server closed connection (EOF)"},
        {"accepted without a job",
         [easy](Peer& p, int) {
             p.line();
             p.send(WELCOME);
             p.send(job_line(easy));
             // The block is acknowledged but no job follows, and the script then stays connected
             // past the 600 ms answer limit, so the missing job is the reason for the end.
             p.submit();
             p.send("{\"op\":\"accepted\",\"kind\":\"block\"}\n");
             p.line(3000ms);
         },
         "block accepted but pool did not send next Job; reconnecting to avoid stale mining"},
        {"close after the block",
         [easy](Peer& p, int) {
             p.line();
             p.send(WELCOME);
             p.send(job_line(easy));
             // Returning right after the submit closes the connection while the client is waiting
             // for the answer.
             p.submit();
         },
         "server disconnected after block submit: server closed connection (EOF)"},
        {"close after a share",
         [shares](Peer& p, int) {
             p.line();
             p.send(WELCOME);
             p.send(job_line(shares));
             p.submit();
         },
         "server disconnected after share submit: server closed connection (EOF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flag is never set, so the session can return only through its own error path.
        auto stop = make_flag();
        ScriptedPool pool(c.script);
        const auto t0 = Clock::now();
        auto r = run_session(pool, stop);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        EXPECT_LT(Clock::now() - t0, 10s);
    }
}

TEST(PoolSession, BlockWithoutAnswerIsMinedAgainAndAnErrorAnswerGoesOn) {
    auto stop = make_flag();
    std::vector<uint64_t> submits;
    const JobSpec easy = job_spec("e", EASY);
    ScriptedPool pool([&](Peer& p, int) {
        p.line();
        p.send(WELCOME);
        p.send(job_line(easy));
        // A missing submit is stored as ~0ull, so the list has three entries whichever wait fails,
        // and the checks below can index it.
        submits.push_back(p.submit().value_or(~0ull));  // no answer: timeout, the same job again
        submits.push_back(p.submit().value_or(~0ull));
        p.send("{\"op\":\"error\",\"code\":\"stale\",\"message\":\"late\"}\n");
        submits.push_back(p.submit().value_or(~0ull));  // after an error answer: mining goes on
        // The kind is wrong for a block answer. The client logs that and takes the job that
        // follows.
        p.send("{\"op\":\"accepted\",\"kind\":\"share\"}\n");
        p.send(job_line(job_spec("next")));
        p.line(300ms);
        stop->store(true);
        p.line(2000ms);
    });
    auto r = run_session(pool, stop);
    EXPECT_TRUE(r) << r.error();
    ASSERT_EQ(submits.size(), 3u);
    EXPECT_TRUE(meets(easy, submits[0], EASY));
    // With one worker the search of the same job starts over and runs in the same order, so it
    // finds the same first nonce each time.
    EXPECT_EQ(submits[1], submits[0]);
    EXPECT_EQ(submits[2], submits[0]);
    const std::string log = log_text();
    EXPECT_NE(log.find("submit timeout: no Accepted(block)/Job from server (continue mining)"),
              std::string::npos);
    EXPECT_NE(log.find("block submit error stale: late (continue mining)"), std::string::npos);
    EXPECT_NE(log.find("expected Accepted(block), got kind=share"), std::string::npos);
}

TEST(PoolSession, SetDifficultyAndPoolTextInTheLogAreEscaped) {
    auto stop = make_flag();
    std::optional<uint64_t> share;
    // Only meets() uses this copy, and the id does not enter the hash, so the raw line feed here
    // does no harm.
    const JobSpec j = job_spec("a\nb");
    ScriptedPool pool([&](Peer& p, int) {
        p.line();
        p.send(WELCOME);
        // A job id with a line feed, escaped in its JSON form.
        p.send(job_line(job_spec("a\\nb")));
        p.send("{\"op\":\"setdifficulty\",\"job_id\":\"other\",\"share_target_be_hex\":\"" + SHARE +
               "\",\"share_diff\":4}\n");
        p.send(
            "{\"op\":\"setdifficulty\",\"job_id\":\"a\\nb\",\"share_target_be_hex\":\"zz\","
            "\"share_diff\":4}\n");
        // The job began without a share target, so a share can be submitted only once this third
        // frame has taken effect. The two before it, for another job and with bad hex, must leave
        // the job as it was.
        p.send("{\"op\":\"setdifficulty\",\"job_id\":\"a\\nb\",\"share_target_be_hex\":\"" + SHARE +
               "\",\"share_diff\":4.5}\n");
        p.send("{\"op\":\"error\",\"code\":\"c\\u001b[2J\",\"message\":\"m\\r\\nFAKE\"}\n");
        share = p.submit();
        // The session reads the error frame only while it is not stopping: let it land first.
        for (int i = 0; i < 200 && log_text().find("FAKE") == std::string::npos; ++i) {
            // At most 200 waits of 50 ms, 10 seconds in all; after that the test goes on and the
            // checks below report the missing text.
            std::this_thread::sleep_for(50ms);
        }
        stop->store(true);
        p.line(2000ms);
    });
    auto r = run_session(pool, stop);
    EXPECT_TRUE(r) << r.error();
    ASSERT_TRUE(share);
    EXPECT_TRUE(meets(j, *share, SHARE));
    const std::string log = log_text();
    EXPECT_NE(log.find("ignore SetDifficulty for stale job_id=other current=a\\nb"),
              std::string::npos);
    EXPECT_NE(log.find("bad SetDifficulty ignored: decode hex for share_target_be_hex"),
              std::string::npos);
    EXPECT_NE(log.find("share difficulty updated without job restart: job_id=a\\nb diff=4.5"),
              std::string::npos);
    // Logged by the mining loop or by the wait after a share.
    EXPECT_NE(log.find(" error c\\x1b[2J: m\\r\\nFAKE"), std::string::npos);
    // A raw line feed would let the pool start a log line of its own making.
    EXPECT_EQ(log.find("\nFAKE"), std::string::npos);
}

// A server repeating a frame the client refuses gets the allowance of lines and then counts.
TEST(PoolSession, AFloodOfStaleSetDifficultyIsLoggedWithinTheAllowance) {
    constexpr size_t FLOOD = 300;
    auto stop = make_flag();
    const std::string stale =
        "{\"op\":\"setdifficulty\",\"job_id\":\"gone\",\"share_target_be_hex\":\"" + SHARE +
        "\",\"share_diff\":4}\n";
    // The marker belongs to a valid frame sent after the flood on the same connection. Once it is
    // in the log, all 300 stale frames have been handled.
    const std::string marker =
        "share difficulty updated without job restart: job_id=live diff=7.25";
    Clock::time_point began;
    double secs = 0;
    ScriptedPool pool([&](Peer& p, int) {
        p.line();
        p.send(WELCOME);
        p.send(job_line(job_spec("live", ZERO, SHARE)));
        began = Clock::now();
        std::string flood;
        for (size_t i = 0; i < FLOOD; ++i) flood += stale;
        p.send(flood + "{\"op\":\"setdifficulty\",\"job_id\":\"live\",\"share_target_be_hex\":\"" +
               SHARE + "\",\"share_diff\":7.25}\n");
        for (int i = 0; i < 400 && log_text().find(marker) == std::string::npos; ++i)
            std::this_thread::sleep_for(25ms);
        // The time runs from before the flood to after the marker was seen, so it covers the whole
        // span in which the allowance could refill.
        secs = std::chrono::duration<double>(Clock::now() - began).count();
        stop->store(true);
        p.line(2000ms);
    });
    // The kind's allowance across senders is process-wide: earlier cases of this program may
    // have drawn on it.
    reset_log_limits_for_tests();
    // Everything before this offset comes from earlier tests and is cut off below.
    const size_t before = log_text().size();
    auto r = run_session(pool, stop);
    EXPECT_TRUE(r) << r.error();
    // Writes out the counts still held back. Without it the last suppressed lines would be missing
    // from the sum.
    flush_log_limits();
    const std::string log = log_text().substr(before);
    ASSERT_NE(log.find(marker), std::string::npos);
    const std::string line = "ignore SetDifficulty for stale job_id=gone";
    size_t logged = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++logged;
    EXPECT_GE(logged, static_cast<size_t>(LOG_LINE_BURST));
    // The upper bound is the burst plus what refills at LOG_LINES_PER_SEC during the measured
    // time, and one more for rounding. A slow run therefore raises the bound along with the lines.
    EXPECT_LE(logged, static_cast<size_t>(LOG_LINE_BURST + secs * LOG_LINES_PER_SEC) + 1);
    // The dots of the address are escaped, as a bare dot would match any character. The optional s
    // accepts a count of one.
    const std::regex summary("(\\d+) more lines? like this about " +
                             std::regex_replace(pool.host(), std::regex("\\."), "\\.") +
                             " were not logged");
    size_t held = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it)
        held += std::stoul((*it)[1]);
    // Each stale frame is either logged or counted, so the two must add up to exactly 300: none
    // lost and none counted twice.
    EXPECT_EQ(logged + held, FLOOD) << log;
}

TEST(PoolSession, AFloodOfSharesIsBoundedAndWarnedOncePerJob) {
    auto stop = make_flag();
    ScriptedPool pool([&](Peer& p, int) {
        p.line();
        p.send(WELCOME);
        // Every hash is a share; the pool never answers them.
        p.send(job_line(job_spec("flood", ZERO, std::string(64, 'f'))));
        // Reading three submits without answering makes the client wait on each one, while its
        // worker goes on finding shares for the queue.
        for (int i = 0; i < 3; ++i) p.submit();
        p.send(job_line(job_spec("after")));
        p.line(500ms);
        stop->store(true);
        p.line(2000ms);
    });
    // A short queue, so that even a slow build's worker fills it while three shares go out.
    PoolTimings t = fast();
    t.share_queue_max = 8;
    auto r = run_session(pool, stop, 1, t);
    EXPECT_TRUE(r) << r.error();
    const std::string log = log_text();
    const std::string warn = " shares of job flood";
    const size_t at = log.find(warn);
    ASSERT_NE(at, std::string::npos);
    // The number of dropped shares varies from run to run, so the words before it are searched
    // backwards from the words after it.
    EXPECT_NE(log.rfind("share queue full: dropped ", at), std::string::npos);
    EXPECT_EQ(log.find(warn, at + 1), std::string::npos);  // one warning for the job
}

TEST(PoolClient, ReconnectDelaysRiseToFiveUnitsAndStopClearsTheFlags) {
    log_dir();
    ScriptedPool pool([](Peer& p, int) { p.line(1000ms); });  // read the hello, then close
    PoolRequest req;
    req.host = pool.host();
    req.login = "ab";
    req.stop = make_flag();
    req.running = make_flag(true);
    req.threads = 0;
    req.timings = fast();
    // The request is moved into the client thread, so the flags are shared through these copies to
    // set and check them later.
    auto stop = req.stop;
    auto running = req.running;
    ::testing::internal::CaptureStdout();
    std::thread client(pool_client_main, std::move(req));
    // Eight connections take 1 + 2 + 3 + 4 + 5 + 5 + 5 = 25 units, about a second at 40 ms; the
    // loop gives up after 10.
    for (int i = 0; i < 1000 && pool.accepts().size() < 8; ++i) std::this_thread::sleep_for(10ms);
    stop->store(true);
    client.join();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\u23F9\uFE0F  Pool mining stopped.\n");
    // The client clears both flags on its way out, the stop request included, so the same flags
    // can serve another start.
    EXPECT_FALSE(stop->load());
    EXPECT_FALSE(running->load());
    const auto at = pool.accepts();
    // Six gaps need seven connection times.
    ASSERT_GE(at.size(), 7u);
    const int delays[] = {1, 2, 3, 4, 5, 5};
    for (int i = 0; i < 6; ++i) {
        const auto gap = at[i + 1] - at[i];
        // With a unit of 40 ms the gaps are at least 40, 80, 120, 160, 200 and 200 ms. The two
        // seconds on top are slack for a loaded machine.
        EXPECT_GE(gap, delays[i] * fast().reconnect_unit) << "gap " << i;
        EXPECT_LT(gap, delays[i] * fast().reconnect_unit + 2s) << "gap " << i;
    }
    // The message says 5s although the wait here is 200 ms: the text gives the number of units,
    // which the shortened timings do not change.
    const std::string log = log_text();
    EXPECT_NE(
        log.find("pool session ended: handshake disconnected: server closed connection (EOF); "
                 "reconnect attempt #6 in 5s"),
        std::string::npos);
}

// With the flag up before the start, the client must still print its closing line and clear
// running, as callers would otherwise see it as active.
TEST(PoolClient, StopAlreadySetStartsNoSession) {
    PoolRequest req;
    req.host = "127.0.0.1:1";
    req.stop = make_flag(true);
    req.running = make_flag(true);
    auto running = req.running;
    ::testing::internal::CaptureStdout();
    pool_client_main(std::move(req));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\u23F9\uFE0F  Pool mining stopped.\n");
    EXPECT_FALSE(running->load());
}

TEST(PoolSession, UnresolvableOrRefusedHostFailsToConnect) {
    auto stop = make_flag();
    // A port with no listener, a host without a port and a name under the reserved .invalid domain
    // all give the same text, with no system error added.
    for (std::string host : {"127.0.0.1:1", "no-port", "name.invalid:4444"}) {
        auto r = pool_session_loop(host, "ab", 1, stop, fast());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "connect to " + host);
    }
}

TEST(PoolSession, ABlockIsNotHeldBackByQueuedShares) {
    auto stop = make_flag();
    // One hash in 2^20: the share queue (every hash is a share) fills long before the block,
    // and even a sanitizer build finds the block within seconds.
    const std::string rare = "00000" + std::string(59, 'f');
    chosen_pow_kernel();  // measured before the clock starts
    // The share target is all ones, so each hash counts as a share and the queue is under constant
    // pressure while the block is searched for.
    const JobSpec j = job_spec("busy", rare, std::string(64, 'f'));
    std::optional<Clock::duration> took;
    int shares = 0;
    ScriptedPool pool([&](Peer& p, int) {
        p.line();
        p.send(WELCOME);
        p.send(job_line(j));
        const auto t0 = Clock::now();
        // Shares are never answered, so each one costs the client a wait.
        while (auto n = p.submit(30s)) {
            if (meets(j, *n, rare)) {
                // Taken when the block reaches the pool, so the time includes any wait behind
                // shares that were sent before it.
                took = Clock::now() - t0;
                break;
            }
            // Counted only for the failure message, where it shows how many shares went ahead of
            // the block.
            ++shares;
        }
        p.send("{\"op\":\"accepted\",\"kind\":\"block\"}\n");
        p.send(job_line(job_spec("after")));
        p.line(300ms);
        stop->store(true);
        p.line(2000ms);
    });
    auto r = run_session(pool, stop);
    EXPECT_TRUE(r) << r.error();
    ASSERT_TRUE(took);
    // Draining 4,096 unanswered shares would take over 80 s.
    EXPECT_LT(*took, 30s) << shares << " shares before the block";
}
