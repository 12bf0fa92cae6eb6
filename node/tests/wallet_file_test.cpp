// The encrypted wallet file: format, round trip, every decryption check in order, and the
// atomic rewrite.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "util/whole_file.h"
#include "wallet/file.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// Saving and decrypting have to use the same bytes, so most tests here share this one password and
// vary the file around it.
const std::string PASSWORD = "Correct Horse 1";

// An encrypted file built field by field, for damaged variants.
std::string file_json(const std::string& format, const std::string& kdf, const std::string& cipher,
                      const std::string& salt, const std::string& nonce, const std::string& ct) {
    // The braces fill the record by position, and all six values are strings. Swapping two of them
    // would still compile and would damage a different field than the case intends.
    return encrypted_wallet_to_json({format, kdf, cipher, salt, nonce, ct});
}

// Saves the same wallet twice under one password. The first save pins the layout of the file, the
// second shows what has to change between two saves.
TEST(WalletFile, SaveWritesTheFormatAndDecryptsBack) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    ASSERT_TRUE(save_wallet_encrypted(path, w, PASSWORD));
    std::string first = read_all(path);
    auto f = parse_encrypted_wallet_json(first);
    ASSERT_TRUE(f) << f.error();
    // Writing the parsed record out again must give the same bytes, so a change in spacing, member
    // order or escaping shows up here.
    EXPECT_EQ(first, encrypted_wallet_to_json(*f));  // pretty form, member order
    EXPECT_TRUE(
        first.starts_with("{\n  \"format\": \"varnok-wallet-encrypted-v2\",\n  \"kdf\": "
                          "\"pbkdf2-hmac-sha256\",\n  \"cipher\": \"xchacha20poly1305\",\n"));
    // The file ends at the closing brace, with no newline after it.
    EXPECT_TRUE(first.ends_with("\"\n}"));
    // Two hex digits stand for one byte: 32 digits are a 16-byte salt, and the 48 below are the
    // 24-byte nonce that XChaCha20 takes.
    EXPECT_EQ(f->salt_hex.size(), 32u);
    EXPECT_EQ(f->nonce_hex.size(), 48u);
    std::string plain = wallet_to_json(w).value();
    // The cipher keeps the length of the plaintext and adds a 16-byte tag; the factor 2 is the hex
    // form. A plaintext of 500 bytes would give 1032 digits.
    EXPECT_EQ(f->ciphertext_hex.size(), 2 * (plain.size() + 16));
    EXPECT_EQ(first.find(PINNED_PHRASE), std::string::npos);
    EXPECT_EQ(first.find(PINNED_SIGN_PRIV), std::string::npos);
    EXPECT_TRUE(is_encrypted_wallet_file(first));

    ASSERT_TRUE(save_wallet_encrypted(path, w, PASSWORD));
    std::string second = read_all(path);
    auto g = parse_encrypted_wallet_json(second);
    // Wallet and password are unchanged, so these differences can come only from a fresh salt and
    // a fresh nonce. Using one key and nonce for two different plaintexts would reveal how they
    // differ.
    EXPECT_NE(f->salt_hex, g->salt_hex);
    EXPECT_NE(f->nonce_hex, g->nonce_hex);
    EXPECT_NE(f->ciphertext_hex, g->ciphertext_hex);
    // The file on disk has been replaced by now, yet the first text still opens. Everything except
    // the password travels inside the text itself.
    EXPECT_EQ(decrypt_wallet_file(first, PASSWORD).value(), plain);
    EXPECT_EQ(decrypt_wallet_file(second, PASSWORD).value(), plain);
}

TEST(WalletFile, PasswordIsUsedExactlyAsGiven) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    ASSERT_TRUE(save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), "  Spaced Out  "));
    std::string content = read_all(path);
    // Dropping the outer spaces gives another key, and the tag check fails. Trimming passwords on
    // just one of the two sides would lock users out of their files.
    EXPECT_EQ(decrypt_wallet_file(content, "Spaced Out").error(),
              "Wrong password or damaged wallet.json");
    EXPECT_TRUE(decrypt_wallet_file(content, "  Spaced Out  "));
}

// Most damaged files below carry one fault, but several carry a second, later one. The error that
// comes back then shows which check ran first.
TEST(WalletFile, DecryptionChecksRunInOrder) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    ASSERT_TRUE(save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), PASSWORD));
    const auto good = *parse_encrypted_wallet_json(read_all(path));
    const std::string F = good.format, K = good.kdf, C = good.cipher, S = good.salt_hex,
                      N = good.nonce_hex, X = good.ciphertext_hex;
    std::string flipped = X;
    // The digit is swapped for another valid one, so hex decoding still passes and the damage is
    // first noticed by the tag check.
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    // 46 digits are 23 whole bytes: good hex, one byte short of a nonce.
    std::string nonce23 = N.substr(0, 46);
    // Written by hand because file_json fills in all six members. The parser can report a missing
    // member only at the closing brace, so the expected column equals the length of this text.
    const std::string no_nonce = "{\"format\": \"" + F + "\", \"kdf\": \"" + K +
                                 "\", \"cipher\": \"" + C + "\", \"salt_hex\": \"" + S +
                                 "\", \"ciphertext_hex\": \"" + X + "\"}";

    struct Case {
        std::string content;
        std::string text;  // exact, or a prefix when it ends in "..."
    };
    // The checks run as parse, format, kdf and cipher, salt hex, nonce hex, ciphertext hex, nonce
    // length, then decryption. For example, format v3 with salt "zz" must report the format, and a
    // 23-byte nonce with "g0" after the ciphertext must report the bad digit. Salt length has no
    // check: cutting one byte off merely derives another key. The 30-digit ciphertext is 15 bytes,
    // shorter than the tag, and still gets the common password text. Columns count from 1, so in
    // {"format": 1} the number stands at column 12.
    const Case cases[] = {
        {"", "encrypted wallet parse failed: ..."},
        {"{\"format\": 1}",
         "encrypted wallet parse failed: invalid type: integer `1`, expected a "
         "string at line 1 column 12"},
        {no_nonce, "encrypted wallet parse failed: missing field `nonce_hex` at line 1 column " +
                       std::to_string(no_nonce.size())},
        {"{\"format\": \"a\", \"format\": \"b\"}",
         "encrypted wallet parse failed: duplicate field `format` at line 1 column 24"},
        {"[\"a\", \"b\", \"c\", \"d\", \"e\"]",
         "encrypted wallet parse failed: invalid length 5, expected struct EncryptedWalletFile "
         "with 6 elements at line 1 column 25"},
        {"[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]",
         "encrypted wallet parse failed: invalid length 7, expected struct EncryptedWalletFile "
         "with 6 elements at line 1 column 35"},
        {"{}", "encrypted wallet parse failed: missing field `format` at line 1 column 2"},
        {file_json("varnok-wallet-encrypted-v3", K, C, "zz", N, X), "Unknown wallet.json format"},
        {file_json("Varnok-wallet-encrypted-v2", K, C, S, N, X), "Unknown wallet.json format"},
        {file_json(F, "PBKDF2-HMAC-SHA256", C, S, N, X),
         "Unsupported wallet.json encryption format"},
        {file_json(F, K, "chacha20poly1305", "zz", N, X),
         "Unsupported wallet.json encryption format"},
        {file_json(F, K, C, "zz", "q", X),
         "salt decode failed: Invalid character 'z' at position 0"},
        {file_json(F, K, C, "abc", N, X), "salt decode failed: Odd number of digits"},
        {file_json(F, K, C, S, N.substr(1), "x"), "nonce decode failed: Odd number of digits"},
        {file_json(F, K, C, S, "0x" + N, X),
         "nonce decode failed: Invalid character 'x' at position 1"},
        {file_json(F, K, C, S, nonce23, X + "g0"),
         "ciphertext decode failed: Invalid character 'g' at position " + std::to_string(X.size())},
        {file_json(F, K, C, S, nonce23, X), "Invalid nonce in wallet.json"},
        {file_json(F, K, C, S, N + "00", X), "Invalid nonce in wallet.json"},
        {file_json(F, K, C, S, N, flipped), "Wrong password or damaged wallet.json"},
        {file_json(F, K, C, S, N, X.substr(0, 30)), "Wrong password or damaged wallet.json"},
        {file_json(F, K, C, S.substr(2), N, X), "Wrong password or damaged wallet.json"},
    };
    for (const auto& c : cases) {
        auto r = decrypt_wallet_file(c.content, PASSWORD);
        ASSERT_FALSE(r) << c.content;
        // The three dots are a mark in the table and not part of the message, so they are cut off
        // before the prefix is compared.
        if (c.text.ends_with("...")) {
            EXPECT_TRUE(r.error().starts_with(c.text.substr(0, c.text.size() - 3))) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.text) << c.content;
        }
    }
    // Here the fields are undamaged and the password is wrong. The text matches the one for a
    // damaged file, because a failed tag cannot tell the two apart.
    EXPECT_EQ(decrypt_wallet_file(file_json(F, K, C, S, N, X), "wrong Password1").error(),
              "Wrong password or damaged wallet.json");
    // Upper-case digits decode as well.
    std::string upper = S;
    // The digits a to f change case but decode to the same salt bytes, so the derived key stays
    // the same.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_TRUE(decrypt_wallet_file(file_json(F, K, C, upper, N, X), PASSWORD));
}

// The save path writes a 16-byte salt, so a file with an empty one has to be encrypted by hand
// with libsodium.
TEST(WalletFile, EmptySaltIsAccepted) {
    std::string plain = wallet_to_json(wallet_from_phrase(PINNED_PHRASE)).value();
    // The round count is written as a number on purpose for the reader: decryption succeeds only
    // if it also uses 200000 rounds and a 32-byte key, so a changed count fails here.
    Bytes key = pbkdf2_sha256(as_bytes(PASSWORD), {}, 200000, 32);
    uint8_t nonce[24] = {7};
    Bytes ct(plain.size() + 16);
    unsigned long long len = 0;
    // sodium_init returns 0 the first time, 1 when it has already run and -1 on failure, so both 0
    // and 1 pass.
    ASSERT_EQ(sodium_init() >= 0, true);
    // No associated data is passed. Decryption has to leave it out as well, or the tag would not
    // match.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        ct.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nullptr, 0,
        nullptr, nonce, key.data());
    std::string content =
        file_json(std::string(WALLET_FORMAT), std::string(WALLET_KDF), std::string(WALLET_CIPHER),
                  "", to_hex(ByteView(nonce, 24)), to_hex(ct));
    EXPECT_EQ(decrypt_wallet_file(content, PASSWORD).value(), plain);
}

// Two questions sort a file: is it encrypted in the known format, and is it encrypted in some
// other one. A plain wallet and text that is not JSON answer no to both.
TEST(WalletFile, Classification) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    ASSERT_TRUE(save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), PASSWORD));
    std::string good = read_all(path);
    auto f = *parse_encrypted_wallet_json(good);
    // Nothing but the version changes, so the format text alone moves the file from the first
    // group to the second.
    f.format = "varnok-wallet-encrypted-v3";
    std::string other = encrypted_wallet_to_json(f);
    std::string plain = wallet_to_json(wallet_from_phrase(PINNED_PHRASE)).value();
    EXPECT_TRUE(is_encrypted_wallet_file(good));
    EXPECT_FALSE(is_foreign_encrypted_wallet_file(good));
    EXPECT_FALSE(is_encrypted_wallet_file(other));
    EXPECT_TRUE(is_foreign_encrypted_wallet_file(other));
    // A format member is enough, even when none of the other encrypted members is there.
    EXPECT_TRUE(is_foreign_encrypted_wallet_file("{\"format\": \"something-new\", \"data\": 1}"));
    EXPECT_FALSE(is_encrypted_wallet_file(plain));
    EXPECT_FALSE(is_foreign_encrypted_wallet_file(plain));
    EXPECT_FALSE(is_foreign_encrypted_wallet_file("not json"));
    // Told apart by member names: six strings in an array are the old plain form.
    const std::string six = "[\"a b\", \"c\", \"d\", \"e\", \"f\", \"g\"]";
    // The encrypted record also has six string members, so reading this array by position would
    // wrongly take it for one.
    EXPECT_FALSE(is_encrypted_wallet_file(six));
    EXPECT_FALSE(is_foreign_encrypted_wallet_file(six));
    // An encrypted member outweighs a plain one: nonce_hex makes the file foreign although
    // mnemonic is there too.
    EXPECT_TRUE(is_foreign_encrypted_wallet_file("{\"nonce_hex\": \"00\", \"mnemonic\": \"x\"}"));
}

TEST(WalletFile, FilesAreOwnerOnlyAndLeftoverTempIsHarmless) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // The leftover is longer than the new content, so writing over it without emptying it first
    // would leave a tail of x characters behind the JSON.
    write_all(path + ".tmp", "half a wallet from an interrupted save, longer than the new one " +
                                 std::string(4000, 'x'));
    ::chmod((path + ".tmp").c_str(), 0644);
    // With the mask at 0 the system removes no permission bits, so the mode seen below is the one
    // the save asked for. The mask belongs to the whole process and is put back before the first
    // assertion can leave the test.
    mode_t old_mask = ::umask(0);
    auto saved = save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), PASSWORD);
    ::umask(old_mask);
    ASSERT_TRUE(saved) << saved.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The leftover had mode 0644, so reusing it as it stood would have left the wallet readable by
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    std::string content = read_all(path);
    EXPECT_TRUE(is_encrypted_wallet_file(content));
    EXPECT_TRUE(decrypt_wallet_file(content, PASSWORD));
}

// A link planted in the temporary file's place is replaced, never written through.
TEST(WalletFile, PlantedTempLinkIsNotFollowed) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    std::string elsewhere = dir.file("elsewhere");
    write_all(elsewhere, "someone else's file");
    // Following the link would overwrite the existing target or create the missing one. Both are
    // tried, since opening them takes different paths in the system.
    for (const std::string& target : {elsewhere, dir.file("not-yet-there")}) {
        SCOPED_TRACE(target);
        // Removes just the link or file itself, and does nothing when the name is free.
        std::filesystem::remove(path + ".tmp");
        std::filesystem::create_symlink(target, path + ".tmp");
        auto saved = save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), PASSWORD);
        ASSERT_TRUE(saved) << saved.error();
        // Had the planted link been renamed into place, the wallet path would now be a link.
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_TRUE(decrypt_wallet_file(read_all(path), PASSWORD));
        EXPECT_EQ(read_all(elsewhere), "someone else's file");
        EXPECT_FALSE(std::filesystem::exists(dir.file("not-yet-there")));
    }
}

TEST(WalletFile, SaveFailuresLeaveTheWalletFileAlone) {
    TempDir dir;
    Wallet w = wallet_from_phrase(PINNED_PHRASE);
    // The parent folder does not exist and the save does not create it, so the first step already
    // fails.
    auto r = save_wallet_encrypted(dir.file("missing/wallet.json"), w, PASSWORD);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "create temp file failed: No such file or directory (os error 2)");

    // A folder in the wallet file's place cannot be replaced by a rename.
    std::string path = dir.file("wallet.json");
    // The inner folder makes the directory non-empty and gives the check below something that must
    // survive.
    std::filesystem::create_directories(path + "/inside");
    r = save_wallet_encrypted(path, w, PASSWORD);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("rename temp file failed: ")) << r.error();
    EXPECT_TRUE(std::filesystem::is_directory(path + "/inside"));
    // The rename comes after the writing, so the temporary file is already complete when it fails.
    EXPECT_TRUE(is_encrypted_wallet_file(read_all(path + ".tmp")));  // left for the next save
}

// A save killed at each point of the rewrite leaves the complete old file until the rename and
// the complete new one from then on.
TEST(WalletFile, KillDuringRewriteLeavesOldOrNewFile) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // The old file holds another wallet under another password, so old and new content cannot be
    // mistaken for each other.
    ASSERT_TRUE(save_wallet_encrypted(path, wallet_from_phrase(OTHER_PHRASE), "Old Password1"));
    const std::string old_content = read_all(path);
    const Wallet next = wallet_from_phrase(PINNED_PHRASE);
    const std::string next_plain = wallet_to_json(next).value();
    // Listed in the order the save goes through them. The comparison with Renamed further down
    // relies on the enum values rising in the same order.
    const SaveStep steps[] = {SaveStep::TempCreated, SaveStep::HalfWritten, SaveStep::Written,
                              SaveStep::Synced,      SaveStep::Closed,      SaveStep::Renamed,
                              SaveStep::FolderSynced};
    for (SaveStep kill_at : steps) {
        SCOPED_TRACE(static_cast<int>(kill_at));
        // Kills from the rename onwards leave the new file, so the old one is put back. A
        // temporary file left by an earlier kill stays, and the next save has to cope with it.
        write_all(path, old_content);
        // The save runs in a child process because SIGKILL cannot be caught: no destructor or
        // clean-up code can tidy the files afterwards.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto saved = save_wallet_encrypted(path, next, "New Password1", [kill_at](SaveStep s) {
                if (s == kill_at) ::raise(SIGKILL);
            });
            ::_exit(saved ? 0 : 1);  // not reached when the kill point was met
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that never reached the kill point would exit normally and fail here, so this
        // also proves that the save reports each listed step.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        std::string now = read_all(path);
        if (kill_at < SaveStep::Renamed) {
            EXPECT_EQ(now, old_content);
        } else {
            // A failed decryption turns into a readable mismatch instead of an exception, which
            // would end the loop.
            EXPECT_EQ(decrypt_wallet_file(now, "New Password1").value_or("(failed)"), next_plain);
        }
    }
}

}  // namespace
}  // namespace varnok
