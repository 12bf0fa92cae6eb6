// The two JSON exports against small golden files, their dialogues and refusals, and the
// guard that keeps an export from replacing the wallet or the chain database.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "chain_fixture.h"
#include "console_test_support.h"
#include "main/exports.h"
#include "util/whole_file.h"
#include "wallet/file.h"

namespace varnok {
namespace {

using testing::contains;
using testing::ScriptedConsole;

// Drives the two JSON export menu items end to end on a small chain built by the fixture, both
// through the functions that build the JSON text and through the scripted dialogues that save it.
// Each test gets its own working directory, because the dialogues take file names relative to the
// process's current directory. A dialogue runs on a fresh scripted console while the chain stays
// shared within the test, so exports made one after another see the same blocks. The later tests
// turn to the target path: which files are refused, which errors are reported and which
// permissions the result gets.
constexpr Atoms COIN = 1000000000000000000ull;

// Both paths are set by member initialisers, which run after the base fixture is built and before
// SetUp changes the directory. That order lets work_ use dir_, and lets old_cwd_ hold the
// directory to go back to.
class ConsoleExports : public testing::ChainFixture {
protected:
    std::filesystem::path old_cwd_ = std::filesystem::current_path();
    std::filesystem::path work_ = dir_.path() / "work";

    void SetUp() override {
        std::filesystem::create_directories(work_);
        // The current directory belongs to the whole process, so TearDown must put it back before
        // the next test.
        std::filesystem::current_path(work_);
        fund(alice_);
        // Messages take their nonces before the transfers, then the private messages.
        extend({{testing::transfer_raw(alice_, bob_.addr, 12 * COIN + COIN / 4, COIN / 100, 2)},
                {testing::pub_raw(alice_, "news", "\xff\x01", 0, 1)},
                {testing::priv_raw(alice_, 40, 0, 3)}});
    }
    void TearDown() override { std::filesystem::current_path(old_cwd_); }

    // A missing variable is recorded as a failure but does not stop the test, so root falls back
    // to "." rather than building a string from a null pointer.
    static std::string golden(const std::string& name) {
        const char* root = std::getenv("VARNOK_SOURCE_DIR");
        EXPECT_NE(root, nullptr) << "VARNOK_SOURCE_DIR is not set";
        return testing::read_all(std::string(root ? root : ".") + "/node/tests/golden/" + name);
    }

    // Takes the menu item as a plain function pointer, feeds it the answers one line per prompt,
    // and returns all that it printed, prompts included.
    std::string run(void (*item)(Console&, Chain&), std::string answers) {
        ScriptedConsole io(std::move(answers));
        item(io.c, *chain_);
        return io.out();
    }
};

TEST_F(ConsoleExports, MatchGoldenFiles) {
    EXPECT_EQ(sent_transfers_json(*chain_, alice_.addr), golden("console_sent.json"));
    EXPECT_EQ(blocks_json(*chain_, 101, 102), golden("console_blocks.json"));
    EXPECT_EQ(sent_transfers_json(*chain_, bob_.addr), "[]");
}

// Damages the index in two ways: height 5 loses its main hash, and height 6 points to a hash that
// has no block. Each must give an error element in its place, so one bad record does not end the
// export. The fill byte 0x77 repeated 32 times prints as 64 sevens.
TEST_F(ConsoleExports, MissingRecordsBecomeErrorElements) {
    ASSERT_TRUE(store().del_main_hash_at(5));
    H256 nowhere;
    nowhere.bytes.fill(0x77);
    ASSERT_TRUE(store().set_main_hash_at(6, nowhere));
    EXPECT_EQ(blocks_json(*chain_, 5, 6),
              "[\n  {\n    \"error\": \"no main hash at this height\",\n    \"height\": 5\n  },\n"
              "  {\n    \"error\": \"block_by_hash missing\",\n    \"hash\": \"" +
                  std::string(64, '7') + "\",\n    \"height\": 6\n  }\n]");
}

// The address is typed in capitals to show that case does not matter for the search, while the
// suggested file name keeps the first 16 characters as typed. The second, empty answer accepts
// that name.
TEST_F(ConsoleExports, SentDialogue) {
    std::string a = h256_to_hex(alice_.addr);
    std::string upper = a;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    std::string out = run(item_export_sent, upper + "\n\n");
    std::string file = "varnok_sent_" + upper.substr(0, 16) + ".json";
    EXPECT_EQ(out,
              "\n=== Export sent transactions for an address ===\nSender address (32-byte hex): "
              "File for saving the transaction list [" +
                  file +
                  "]: "
                  "Scanning the main blockchain 0..=102\u2026 This may take some time.\n"
                  "\u2714 Found 1 outgoing transactions, saved to file: " +
                  file +
                  "\n"
                  "   You can copy this file to the pool directory and use it there.\n");
    EXPECT_EQ(testing::read_all(file), golden("console_sent.json"));
    // A finished save leaves no temporary file beside the result.
    EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

    // The first value is still 64 characters long but holds only 62 digits after its prefix, the
    // second has an odd count of 63, and the last is empty.
    for (std::string bad : {"0x" + a.substr(2), a.substr(1), std::string()}) {
        EXPECT_TRUE(run(item_export_sent, bad + "\n").ends_with("Invalid address hex.\n")) << bad;
    }
    // An address with no transfers is no error: the file is still written, holding an empty list.
    out = run(item_export_sent, h256_to_hex(bob_.addr) + "\nnone.json\n");
    EXPECT_TRUE(contains(out, "Found 0 outgoing transactions, saved to file: none.json\n"));
    EXPECT_EQ(testing::read_all("none.json"), "[]");
}

TEST_F(ConsoleExports, BlocksDialogue) {
    // The bounds are given in reverse, 102 then 101, and are swapped before the file name is
    // suggested and the scan starts.
    std::string out = run(item_export_blocks, "102\n101\n\n");
    EXPECT_EQ(out,
              "\n=== Export blocks to a JSON file ===\nCurrent chain height: 102\n"
              "Start from height (from) [0]: End at height (to) [102]: "
              "File for saving blocks [varnok_blocks_101_102.json]: Scanning blocks "
              "101..=102\u2026\n\u2714 Exported 2 blocks to file: varnok_blocks_101_102.json\n");
    EXPECT_EQ(testing::read_all("varnok_blocks_101_102.json"), golden("console_blocks.json"));
    // Both bounds lie above the chain height of 102, so the range is refused instead of being cut
    // down.
    EXPECT_TRUE(contains(run(item_export_blocks, "200\n300\n"), "Invalid height range.\n"));
    // Answers that are not heights fall back to the defaults 0 and 102. Both ends count, which
    // makes 103 blocks.
    EXPECT_TRUE(contains(run(item_export_blocks, "x\n-1\none.json\n"),
                         "Exported 103 blocks to file: one.json\n"));
    EXPECT_TRUE(contains(run(item_export_blocks, "7\n7\n\n"), "Exported 1 blocks"));
}

TEST_F(ConsoleExports, NeverReplaceTheWalletOrTheDatabase) {
    testing::write_all("wallet.json", "the wallet");
    std::filesystem::create_directories("varnok_db");
    testing::write_all("varnok_db/CURRENT", "db");
    std::string a = h256_to_hex(alice_.addr);
    // The spellings reach the same places by different routes: plain, with a leading dot, through
    // "..", and absolute. The folder "sub" is not created here, and "varnok_db/new.json" does not
    // exist yet, so the refusal cannot depend on the path being present.
    for (std::string target : std::vector<std::string>{
             "wallet.json", "./wallet.json", "varnok_db", "varnok_db/CURRENT", "varnok_db/new.json",
             "sub/../wallet.json", (work_ / "wallet.json").string()}) {
        std::string out = run(item_export_sent, a + "\n" + target + "\n");
        EXPECT_TRUE(contains(out, "File creation error " + target +
                                      ": refusing to replace the wallet or the chain database\n"))
            << target << "\n"
            << out;
    }
    // A link with a harmless name must be judged by what it points to.
    std::filesystem::create_symlink("wallet.json", "link.json");
    EXPECT_TRUE(contains(run(item_export_sent, a + "\nlink.json\n"), "refusing to replace"));
    EXPECT_EQ(testing::read_all("wallet.json"), "the wallet");
    EXPECT_EQ(testing::read_all("varnok_db/CURRENT"), "db");
    EXPECT_FALSE(std::filesystem::exists("varnok_db/new.json"));

    std::string out = run(item_export_sent, a + "\nmissing/dir/x.json\n");
    EXPECT_TRUE(contains(out, "File creation error missing/dir/x.json: No such file or directory"));
    // A directory in the target's place makes the save fail late enough that a temporary file
    // could be left behind, so both exports are checked for one.
    std::filesystem::create_directories("taken");
    out = run(item_export_sent, a + "\ntaken\n");
    EXPECT_TRUE(contains(out, "File creation error taken: Is a directory")) << out;
    EXPECT_FALSE(std::filesystem::exists("taken.tmp"));
    out = run(item_export_blocks, "0\n1\ntaken\n");
    EXPECT_TRUE(contains(out, "File creation error taken: Is a directory")) << out;
    EXPECT_FALSE(std::filesystem::exists("taken.tmp"));
}

// An export is handed on, so it gets the mode of any new file; the wallet keeps 0600.
TEST_F(ConsoleExports, ExportsAreOrdinaryFiles) {
    const std::string a = h256_to_hex(alice_.addr);
    struct Case {
        mode_t umask, want;
    };
    // The wanted mode is 0666 with the umask bits removed: 0666 less 027 gives 0640. Later cases
    // write over the files of earlier ones, so the mode must follow the current umask and not that
    // of the file being replaced.
    for (const Case& c : {Case{022, 0644}, Case{027, 0640}, Case{0, 0666}}) {
        const mode_t old = ::umask(c.umask);
        run(item_export_sent, a + "\nsent.json\n");
        run(item_export_blocks, "0\n1\nblocks.json\n");
        ::umask(old);
        for (const char* file : {"sent.json", "blocks.json"}) {
            EXPECT_EQ(std::filesystem::status(file).permissions(),
                      static_cast<std::filesystem::perms>(c.want))
                << file << " under umask " << std::oct << c.umask;
        }
    }
    // Under this umask an ordinary new file would get 0644, so 0600 can only come from the
    // wallet's own writer.
    const mode_t old = ::umask(022);
    ASSERT_TRUE(write_file_atomically("wallet.json", "{}"));
    ::umask(old);
    EXPECT_EQ(std::filesystem::status("wallet.json").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace varnok
