// The driver against the real `varnok` of this build, in lite mode with empty peer files in
// temporary folders (logs there too):
//   1. start, answer the choice with "1" and the new password: "ready", the address;
//   2. status and balance operations give their records;
//   3. a seed request with a wrong password is refused, one with the right one gives the phrase,
//      which never reaches an event or the log;
//   4. stop, start again in the same folder: a wrong password is refused, the right one unlocks
//      the same address;
//   5. restore from the phrase in a new folder: the same address.
// And starts that fail (the folder's database held by another node, a database folder that
// cannot be written, a damaged CURRENT file): the start-up failure text names the cause the
// node gave on standard error.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>
#include <regex>

#include "driver/io.h"
#include "driver/spawn.h"
#include "driver_test_support.h"

using namespace varnok::app;
using namespace varnok::app::test;
using namespace std::chrono_literals;

namespace {

const std::string PASSWORD = "Password1";

DriverSettings real_settings() {
    return with_waits<DriverSettings>(30s);
}

struct Node {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    NodeHandlePtr handle;
};

Node start(const fs::path& dir) {
    fs::create_directories(dir);
    write_text(dir / "peers.txt", "");
    write_text(dir / "peersnc.txt", "");
    ::setenv("VARNOK_LOG_DIR", dir.c_str(), 1);
    Node n;
    auto h = spawn_node(n.sink, (build_dir() / "varnok").string(), dir.string(), "", "", "lite",
                        false, real_settings());
    EXPECT_TRUE(h.has_value()) << h.error();
    if (h) n.handle = *h;
    return n;
}

// One node command: menu ready, reset, kind, input, wait for its end. The error text, if any.
std::optional<std::string> run_op(NodeHandle& node, NodeOp kind,
                                  const std::vector<std::string>& lines,
                                  const std::function<void(NodeShared&)>& read) {
    std::scoped_lock op(node.op_lock);
    std::unique_lock lk(node.shared->mutex);
    if (auto ready = wait_menu_ready(*node.shared, lk); !ready) return ready.error();
    NodeShared& d = node.shared->data;
    d.op_kind = kind;
    d.op_done = false;
    d.op_error.reset();
    d.op_result.reset();
    d.last_reply.clear();
    d.menu_ready = false;
    d.seed.reset();
    if (auto w = write_node_lines(d, lines); !w) return w.error();
    bool timed_out = wait_operation_done(*node.shared, lk);
    d.op_kind = NodeOp::None;
    if (!d.running) return "node stopped during operation";
    if (timed_out && !d.op_done) return "operation timed out";
    if (d.op_error) return *d.op_error;
    read(d);
    return std::nullopt;
}

void expect_never_shown(Node& n, const std::string& phrase) {
    std::string first_word = phrase.substr(0, phrase.find(' '));
    for (const auto& l : n.sink->lines()) {
        EXPECT_EQ(l.find("SEED_BOX"), std::string::npos) << l;
        EXPECT_EQ(l.find(phrase), std::string::npos) << l;
    }
    std::lock_guard lk(n.handle->shared->mutex);
    for (const auto& l : n.handle->shared->data.log_lines) {
        EXPECT_EQ(l.find("SEED_BOX"), std::string::npos) << l;
        EXPECT_EQ(l.find(phrase), std::string::npos) << l;
    }
}

}  // namespace

TEST(DriverRealNode, CreateUseRestartAndRestore) {
    ASSERT_TRUE(fs::exists(build_dir() / "varnok")) << build_dir();
    TempDir root;
    std::string address, phrase;
    {
        Node n = start(root.path() / "w1");
        ASSERT_TRUE(n.handle);
        ASSERT_EQ(wait_wallet_prompt(*n.handle), "choice");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {"1"}), "create");
        EXPECT_EQ(answer_wallet_prompt(*n.handle, {"short"}).error(),
                  "The password was not accepted. Try again.");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {PASSWORD, PASSWORD}), "ready");
        address = read_wallet_address(*n.handle).value_or("");
        EXPECT_TRUE(std::regex_match(address, std::regex("[0-9a-f]{64}"))) << address;

        SyncStatus st;
        ASSERT_EQ(run_op(*n.handle, NodeOp::Status, {"3"}, [&](NodeShared& d) { st = d.sync; }),
                  std::nullopt);
        EXPECT_EQ(st.network_height, st.local_height);
        EXPECT_TRUE(std::regex_match(st.hash, std::regex("[0-9a-f]{64}"))) << st.hash;
        EXPECT_FALSE(st.sync_text.empty());
        EXPECT_FALSE(st.version.empty());
        EXPECT_FALSE(st.target.empty());

        BalanceInfo b{1, 1, 1, 1, 1, 1};
        ASSERT_EQ(run_op(*n.handle, NodeOp::Balance, {"2"}, [&](NodeShared& d) { b = d.balance; }),
                  std::nullopt);
        {
            std::lock_guard lk(n.handle->shared->mutex);
            n.handle->shared->data.balance.total = 5;  // the next run must overwrite it
        }
        ASSERT_EQ(run_op(*n.handle, NodeOp::Balance, {"2"},
                         [&](NodeShared& d) { b.total = d.balance.total; }),
                  std::nullopt);
        EXPECT_EQ(record_text(b), R"({"available":0.0,"pending":0.0,"pendingLeft":0,)"
                                  R"("locked":0.0,"lockedLeft":0,"total":0.0})");

        EXPECT_EQ(
            run_op(*n.handle, NodeOp::Seed, {"22", "SHOW", "Wrong" + PASSWORD}, [](NodeShared&) {}),
            "Wrong wallet password. Try again.");
        ASSERT_EQ(run_op(*n.handle, NodeOp::Seed, {"22", "SHOW", PASSWORD},
                         [&](NodeShared& d) { phrase = d.seed.value_or(""); }),
                  std::nullopt);
        EXPECT_TRUE(std::regex_match(phrase, std::regex("[a-z]+( [a-z]+){11,23}"))) << phrase;
        expect_never_shown(n, phrase);
        EXPECT_EQ(n.sink->count(EVENT_NODE_EXIT), 0u);
    }
    {
        Node n = start(root.path() / "w1");
        ASSERT_EQ(wait_wallet_prompt(*n.handle), "unlock");
        EXPECT_EQ(answer_wallet_prompt(*n.handle, {"Nope" + PASSWORD}).error(),
                  "Wrong password. Try again.");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {PASSWORD}), "ready");
        EXPECT_EQ(read_wallet_address(*n.handle), address);
    }
    {
        Node n = start(root.path() / "w2");
        ASSERT_EQ(wait_wallet_prompt(*n.handle), "choice");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {"2"}), "mnemonic");
        EXPECT_EQ(answer_wallet_prompt(*n.handle, {"not a phrase"}).error(),
                  "Invalid seed phrase. Check the words and try again.");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {phrase}), "create");
        ASSERT_EQ(answer_wallet_prompt(*n.handle, {PASSWORD, PASSWORD}), "ready");
        EXPECT_EQ(read_wallet_address(*n.handle), address);
        expect_never_shown(n, phrase);
    }
    ::unsetenv("VARNOK_LOG_DIR");
}

namespace {

// Makes the folder unwritable for this process (root ignores permission bits, so root gets a
// read-only mount); the undo, or nothing when that cannot be done here.
std::optional<std::function<void()>> make_unwritable(const fs::path& dir) {
    fs::create_directories(dir);
    if (::geteuid() != 0) {
        if (::chmod(dir.c_str(), 0555) != 0) return std::nullopt;
        return [dir] { ::chmod(dir.c_str(), 0755); };
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) return std::nullopt;
    return [dir] { ::umount(dir.c_str()); };
}

}  // namespace

TEST(DriverRealNode, StartFailuresShowTheCauseTheNodeGave) {
    ASSERT_TRUE(fs::exists(build_dir() / "varnok")) << build_dir();
    const std::string stopped = "The node stopped during startup: Fatal error: open rocksdb: ";
    struct Case {
        const char* name;
        // Prepares the folder; the undo, or nothing when the case cannot be made here.
        std::function<std::optional<std::function<void()>>(const fs::path&)> setup;
        std::string expected;  // a regular expression for the whole text
    };
    std::optional<Node> holder;
    const Case cases[] = {
        {"locked by a running node",
         [&](const fs::path& dir) -> std::optional<std::function<void()>> {
             holder.emplace(start(dir));
             EXPECT_EQ(wait_wallet_prompt(*holder->handle), "choice");
             return [&] { holder.reset(); };
         },
         stopped +
             R"(the chain database \./varnok_db is in use by another varnok process \(IO error: )"
             R"(While lock file: \./varnok_db/LOCK: .+\))"},
        {"database folder unwritable",
         [](const fs::path& dir) { return make_unwritable(dir / "varnok_db"); },
         stopped + R"(the chain database \./varnok_db cannot be written \(IO error: .*)"
                   R"((Permission denied|Read-only file system)\))"},
        {"damaged CURRENT",
         [](const fs::path& dir) -> std::optional<std::function<void()>> {
             {
                 Node first = start(dir);
                 EXPECT_EQ(wait_wallet_prompt(*first.handle), "choice");
             }
             write_text(dir / "varnok_db" / "CURRENT", "garbage");
             return [] {};
         },
         stopped + R"(the chain database \./varnok_db is damaged \(Corruption: .+\))"},
    };
    TempDir root;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = root.path() / c.name;
        fs::create_directories(dir);
        auto undo = c.setup(dir);
        if (!undo) {
            std::cout << "skipped (cannot make a folder unwritable here): " << c.name << "\n";
            continue;
        }
        {
            Node n = start(dir);
            ASSERT_TRUE(n.handle);
            auto r = wait_wallet_prompt(*n.handle);
            ASSERT_FALSE(r.has_value()) << *r;
            EXPECT_TRUE(std::regex_match(r.error(), std::regex(c.expected))) << r.error();
            EXPECT_EQ(r.error().find(".cpp"), std::string::npos) << r.error();
        }
        (*undo)();
    }
    ::unsetenv("VARNOK_LOG_DIR");
}
