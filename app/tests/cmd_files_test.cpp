// Wallet file removal and the saved-state store, on real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "driver_test_support.h"
#include "file_size_limit.h"
#include "lib/gui_save.h"
#include "lib/wallet_wipe.h"

using namespace varnok::app;
using varnok::app::test::read_text;
using varnok::app::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates missing parent folders first, since std::ofstream does not. The stream is a temporary,
// so the file is flushed and closed when the statement ends and the code under test sees its full
// content.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A node program folder: "varnok" (only its existence counts), wallets/, a sibling folder.
struct NodeFolder {
    // The order of these members matters: `dir` is taken from `tmp`, and `exe` from `dir`.
    TempDir tmp;
    fs::path dir = tmp.path();
    std::string exe = (dir / "varnok").string();
    // `wallets/w1` is the folder that may be wiped, with a nested folder inside it. `other` is the
    // bystander whose content "keep" shows whether a wipe went astray.
    NodeFolder() {
        put(dir / "varnok", "");
        put(dir / "wallets" / "w1" / "wallet.json", "{}");
        put(dir / "wallets" / "w1" / "varnok_db" / "CURRENT", "x");
        put(dir / "other" / "wallet.json", "keep");
    }
};

}  // namespace

// The program path does not exist either, so the error text tells which check ran first. Tabs and
// newlines count as blank like spaces.
TEST(WalletWipe, RefusesTheMainFolderBeforeLookingForTheNode) {
    for (const char* cwd : {"", "   ", "\t\n"}) {
        auto r = wallet_wipe("/nonexistent/varnok", cwd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "refusing to wipe the main wallet folder");
    }
}

TEST(WalletWipe, RefusesEverythingThatIsNotStrictlyInsideWallets) {
    NodeFolder f;
    // By its text `wallets/link` lies inside the root, but it resolves to `other`; a comparison of
    // unresolved paths would let it through.
    fs::create_directory_symlink(f.dir / "other", f.dir / "wallets" / "link");
    // The root itself is refused in four spellings, because wiping it would take all wallets at
    // once. `wallets/w1/../../other` starts inside and climbs back out to `other`.
    const std::string cases[] = {
        "wallets",
        "wallets/",
        " wallets/. ",
        (f.dir / "wallets").string(),
        "wallets/../other",
        "wallets/w1/../../other",
        "wallets/link",
        "other",
        (f.dir / "other").string(),
        ".",
    };
    for (const auto& cwd : cases) {
        auto r = wallet_wipe(f.exe, cwd);
        ASSERT_FALSE(r) << cwd;
        EXPECT_EQ(r.error(), "refusing to wipe a folder outside wallets/") << cwd;
    }
    EXPECT_EQ(read_text(f.dir / "other" / "wallet.json"), "keep");
    EXPECT_TRUE(fs::exists(f.dir / "wallets" / "w1" / "wallet.json"));
}

TEST(WalletWipe, MissingFolderIsNoErrorEvenOutside) {
    NodeFolder f;
    // A path that leads nowhere has nothing to remove, so the call succeeds whether or not the
    // path lies under the root. The existing `other` in the test above is refused instead.
    for (const std::string cwd : {"wallets/none", "/nonexistent/elsewhere", "../nowhere"}) {
        EXPECT_TRUE(wallet_wipe(f.exe, cwd)) << cwd;
    }
}

TEST(WalletWipe, RemovesTheFolderAndOnlyIt) {
    NodeFolder f;
    // A link inside the folder goes with it; what it points to stays.
    fs::create_directory_symlink(f.dir / "other", f.dir / "wallets" / "w1" / "out");
    // The surrounding blanks have to be trimmed. Taken literally, the text would name a folder
    // that does not exist, and the call would succeed without removing anything.
    auto r = wallet_wipe(f.exe, " wallets/w1 ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(f.dir / "wallets" / "w1"));
    EXPECT_TRUE(fs::is_directory(f.dir / "wallets"));
    EXPECT_EQ(read_text(f.dir / "other" / "wallet.json"), "keep");
    // An absolute path inside the root works the same.
    put(f.dir / "wallets" / "w2" / "a", "");
    EXPECT_TRUE(wallet_wipe(f.exe, (f.dir / "wallets" / "w2").string()));
    EXPECT_FALSE(fs::exists(f.dir / "wallets" / "w2"));
}

TEST(WalletWipe, MissingWalletsRootIsReported) {
    NodeFolder f;
    fs::remove_all(f.dir / "wallets");
    // `other` exists and lies outside, yet the missing root is what gets reported: without a root
    // there is nothing to compare the folder with.
    auto r = wallet_wipe(f.exe, "other");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "wallets root missing: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(f.dir / "other" / "wallet.json"));
}

TEST(WalletWipeMain, RemovesOnlyWalletJson) {
    NodeFolder f;
    EXPECT_TRUE(wallet_wipe_main(f.exe));  // missing: nothing to do
    // The main folder also holds the program and other node files, so this wipe takes out one file
    // and not the folder. The neighbours are created to prove that they stay.
    put(f.dir / "wallet.json", "{}");
    put(f.dir / "varnok_db" / "CURRENT", "x");
    put(f.dir / "peers.txt", "p");
    put(f.dir / "varnok_node_mode.cfg", "lite");
    ASSERT_TRUE(wallet_wipe_main(f.exe));
    EXPECT_FALSE(fs::exists(f.dir / "wallet.json"));
    for (const char* kept : {"varnok_db/CURRENT", "peers.txt", "varnok_node_mode.cfg", "varnok"}) {
        EXPECT_TRUE(fs::exists(f.dir / kept)) << kept;
    }
}

TEST(GuiSave, ReadingBeforeAnyWriteCreatesNothing) {
    TempDir t;
    fs::path dir = t.path() / "gui_save";
    EXPECT_EQ(gui_read_all(dir).dump(), "{}");
    EXPECT_FALSE(fs::exists(dir));
    // The folder argument may itself be an error. Reading then answers an empty store, while
    // gui_write passes the error on.
    EXPECT_EQ(gui_read_all(std::unexpected("no current exe: x")).dump(), "{}");
}

// Eight entries are made in the folder and three may come back. Left out are the `.tmp` file, the
// subfolder, the file that is not valid UTF-8, the link and the pipe. The suffix test minds letter
// case, so `OLD.TMP` counts as stored.
TEST(GuiSave, ReadsOnlyStoredFiles) {
    TempDir t;
    fs::path dir = t.path() / "gui_save";
    put(dir / "settings.dat", "s\u00e9t");
    put(dir / "chats.dat", "");
    put(dir / "chats.dat.tmp", "half");
    put(dir / "OLD.TMP", "upper");
    put(dir / "sub" / "x", "x");
    put(dir / "bad.dat", std::string("\xff\xfe", 2));
    put(t.path() / "outside.txt", "secret");
    fs::create_symlink(t.path() / "outside.txt", dir / "link.dat");
    // Opening a pipe for reading blocks until a writer appears, so a reader that opened it in the
    // ordinary way would hang here.
    ASSERT_EQ(::mkfifo((dir / "pipe.dat").c_str(), 0600), 0);
    auto all = gui_read_all(dir);
    EXPECT_EQ(all.size(), 3u) << all.dump();
    // The default "?" tells a missing key from a file that was stored empty, such as chats.dat.
    EXPECT_EQ(all.value("settings.dat", "?"), "s\u00e9t");
    EXPECT_EQ(all.value("chats.dat", "?"), "");
    EXPECT_EQ(all.value("OLD.TMP", "?"), "upper");
}

TEST(GuiSave, NameRules) {
    TempDir t;
    fs::path dir = t.path() / "gui_save";
    // 65 characters is one too many; 64, below, is the longest name allowed. Two dots in a row are
    // refused wherever they stand, while the single one in "a.b" is fine. The explicit length 3
    // keeps the NUL inside the name.
    const std::string bad[] = {"",    std::string(65, 'a'),  "a/b", "a\\b", "a..b", "..",
                               "x..", std::string("a\0b", 3)};
    for (const auto& name : bad) {
        auto r = gui_write(dir, name, "data");
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), "bad save name");
    }
    // Names are checked before the folder is created, so refusals leave no trace.
    EXPECT_FALSE(fs::exists(dir));
    std::string longest(64, 'n');
    ASSERT_TRUE(gui_write(dir, longest, "d"));
    ASSERT_TRUE(gui_write(dir, "a.b", ""));
    auto all = gui_read_all(dir);
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(all.value(longest, "?"), "d");
    EXPECT_EQ(all.value("a.b", "?"), "");
}

TEST(GuiSave, RewriteLeavesOneFileAndNoTemporary) {
    TempDir t;
    fs::path dir = t.path() / "deep" / "gui_save";
    ASSERT_TRUE(gui_write(dir, "chats.dat", "first"));
    ASSERT_TRUE(gui_write(dir, "chats.dat", "second \u043f\u0440\u0438\u0432\u0435\u0442"));
    EXPECT_EQ(read_text(dir / "chats.dat"), "second \u043f\u0440\u0438\u0432\u0435\u0442");
    EXPECT_FALSE(fs::exists(dir / "chats.dat.tmp"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(GuiSave, FailuresLeaveTheOldFileAndNothingOutside) {
    TempDir t;
    fs::path dir = t.path() / "gui_save";
    ASSERT_TRUE(gui_write(dir, "settings.dat", "old"));
    // A planted link in place of the temporary file is not written through.
    put(t.path() / "target", "untouched");
    // The data is staged under the name plus `.tmp`, so a link there would divert the bytes to
    // `target` if it were followed.
    fs::create_symlink(t.path() / "target", dir / "settings.dat.tmp");
    auto r = gui_write(dir, "settings.dat", "new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write failed: ")) << r.error();
    EXPECT_EQ(read_text(t.path() / "target"), "untouched");
    EXPECT_EQ(read_text(dir / "settings.dat"), "old");
    // The temporary name taken by a folder: the move fails, the old file stays.
    fs::remove(dir / "settings.dat.tmp");
    put(dir / "x.tmp" / "inner", "");
    r = gui_write(dir, "x", "new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write failed: ")) << r.error();
    // The store folder cannot be created under a file.
    put(t.path() / "file", "");
    r = gui_write(t.path() / "file" / "gui_save", "a", "b");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("cannot create gui_save dir: ")) << r.error();
    r = gui_write(std::unexpected("exe has no parent dir"), "a", "b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "exe has no parent dir");
}

TEST(GuiSave, AWriteThatStopsHalfwayRemovesItsTemporaryFile) {
    TempDir t;
    fs::path dir = t.path() / "gui_save";
    ASSERT_TRUE(gui_write(dir, "chats.dat", "old"));
    // Declared outside the block so that the result outlives the size limit, which is held for
    // this one write and not for the checks after it.
    std::expected<void, std::string> r;
    {
        // Files may not grow past 4 KiB: the write stops partway, as on a full disk.
        varnok::testing::FileSizeLimit small(4096);
        ASSERT_TRUE(small.ok());
        // 65536 bytes is sixteen times the limit, so the write fails after it has begun and
        // gui_write has a partial file to remove.
        r = gui_write(dir, "chats.dat", std::string(65536, 'x'));
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("write failed: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "chats.dat.tmp"));
    EXPECT_EQ(read_text(dir / "chats.dat"), "old");
    // A leftover temporary file could block later saves, as the planted link does in the test
    // above; this save shows that the name is free again.
    EXPECT_TRUE(gui_write(dir, "chats.dat", "new"));
}

TEST(GuiSave, DefaultFolderIsNextToTheExecutable) {
    auto dir = gui_save_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, fs::read_symlink("/proc/self/exe").parent_path() / "gui_save");
}
