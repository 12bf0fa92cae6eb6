// Whole wallet dialogues: start-up (create, restore, unlock, conversion of the old plain file,
// missing keys, the seed offer) and the password confirmation before an action. Every
// dialogue runs with the process logger switched on at trace level, and no secret may reach
// the log or standard output.
#include <gtest/gtest.h>
#include <sodium.h>

#include "log/log.h"
#include "wallet/wallet.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// Eleven characters with upper-case letters, so it meets the rule for new passwords: at least 8
// characters and one upper-case letter.
const std::string GOOD = "Good Pass 1";
// Each marker takes a line of its own, so the tests can count the questions and compare their
// order by looking for these texts.
const std::string MARK_CREATE = "@@PROMPT_WALLET_PASSWORD_CREATE@@\n";
const std::string MARK_UNLOCK = "@@PROMPT_WALLET_PASSWORD_UNLOCK@@\n";
const std::string MARK_MNEMONIC = "@@PROMPT_WALLET_MNEMONIC@@\n";
const std::string MARK_CHOICE = "@@PROMPT_WALLET_CHOICE@@\n";
// No line break at the end: the answer is expected on the same line, so whatever is printed next
// follows directly.
const std::string UNLOCK_PROMPT = "Enter the password to unlock the wallet file on this device: ";

// The logger writes into one folder for the whole test program.
class LogEnvironment : public ::testing::Environment {
public:
    // Runs once, before the first test, so all dialogues share one log. The folder and level go
    // into the environment before the logger is installed.
    void SetUp() override {
        ::setenv("VARNOK_LOG_DIR", dir.path().c_str(), 1);
        ::setenv("VARNOK_LOG_LEVEL", "trace", 1);
        install_logger();
    }
    // A member and not a local, so the folder lasts as long as the environment and the checks can
    // still read the log.
    TempDir dir;
};
// GoogleTest takes ownership and deletes the object after the run, so it must not be deleted here.
// The call returns the base type, and the cast gives access to dir. Registration happens during
// static initialisation, before the tests start.
LogEnvironment* const LOG_ENV =
    static_cast<LogEnvironment*>(::testing::AddGlobalTestEnvironment(new LogEnvironment));

// Looks for each secret in the captured output, the captured errors and the log. Call it after the
// dialogue has ended, or later lines are not covered.
void expect_kept_secret(const Session& s, const std::vector<std::string>& secrets) {
    // Without a log file the search would have nothing to look through. A failure here leaves only
    // this helper, and the calling test goes on.
    ASSERT_TRUE(std::filesystem::exists(LOG_ENV->dir.file("log1")));
    // The whole log is read, including lines from earlier tests, so a secret may be reported by a
    // later test than the one that wrote it.
    std::string log = read_all(LOG_ENV->dir.file("log1"));
    for (const auto& secret : secrets) {
        // An empty text is found at position 0 of any string and would count as a leak.
        if (secret.empty()) continue;
        EXPECT_EQ(s.out.str().find(secret), std::string::npos) << "on standard output: " << secret;
        EXPECT_EQ(s.err.str().find(secret), std::string::npos) << "on standard error: " << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << "in the log: " << secret;
    }
}

// Private keys are searched for in their hex form. The phrase is added only when the wallet has
// one.
std::vector<std::string> secrets_of(const Wallet& w) {
    std::vector<std::string> out{to_hex(w.sign_priv), to_hex(w.enc_priv)};
    if (w.mnemonic) out.push_back(*w.mnemonic);
    return out;
}

// A wallet is complete when no key is missing and its address matches its public signing key. The
// address is computed again here, so a stale stored one does not pass.
void expect_complete(const Wallet& w) {
    EXPECT_FALSE(wallet_keys_missing(w));
    EXPECT_EQ(w.address_hex, h256_to_hex(sha256d(w.sign_pub)));
}

// The record inside the file at path, under the password.
Wallet read_back(const std::string& path, const std::string& password) {
    // The ASSERT macros need a function without a return value, so failures are recorded with
    // EXPECT. An empty wallet is returned, and the caller's own comparisons then fail as well.
    auto plain = decrypt_wallet_file(read_all(path), password);
    EXPECT_TRUE(plain) << plain.error();
    if (!plain) return Wallet{};
    auto w = parse_wallet_json(*plain);
    EXPECT_TRUE(w) << w.error();
    return w ? std::move(*w) : Wallet{};
}

// The record that normally gets encrypted, written as it is, serves as the old plain file.
std::string plain_file(const Wallet& w) {
    return wallet_to_json(w).value();
}

// Takes a copy, so the caller's wallet keeps its keys. Keys of all zeros count as missing; the
// public keys and the address stay.
Wallet without_private_keys(Wallet w) {
    w.sign_priv.fill(0);
    w.enc_priv.fill(0);
    return w;
}

Wallet without_phrase(Wallet w) {
    w.mnemonic.reset();
    return w;
}

// An encrypted file around any plaintext.
std::string encrypt_text(const std::string& plain, const std::string& password) {
    // The save function takes a wallet, so a plaintext that is no valid record has to be encrypted
    // here. Fixed salt and nonce are enough, since decryption reads both from the file.
    uint8_t salt[16] = {1, 2, 3};
    uint8_t nonce[24] = {4, 5, 6};
    // The same rounds and key length as for real files, so decryption succeeds and the test
    // reaches the parser behind it.
    Bytes key = pbkdf2_sha256(as_bytes(password), ByteView(salt, 16), WALLET_PBKDF2_ITERATIONS, 32);
    Bytes ct(plain.size() + 16);
    unsigned long long len = 0;
    EXPECT_GE(sodium_init(), 0);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        ct.data(), &len, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), nullptr, 0,
        nullptr, nonce, key.data());
    return encrypted_wallet_to_json({std::string(WALLET_FORMAT), std::string(WALLET_KDF),
                                     std::string(WALLET_CIPHER), to_hex(ByteView(salt, 16)),
                                     to_hex(ByteView(nonce, 24)), to_hex(ct)});
}

TEST(StartupCreate, ToTheConsoleDeviceWithRetriedChoiceAndPasswords) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // Seven answers in order: 3 is no valid choice; 1 is taken despite the spaces; weakpassword is
    // long enough but has no upper-case letter; the next two passwords differ; the last two match.
    // The weak password is refused at once, without being asked for again.
    Session s("3\n 1 \nweakpassword\n" + GOOD + "\nGood Pass 2\n" + GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    expect_complete(*w);
    ASSERT_TRUE(w->mnemonic);
    // The phrase goes to the terminal device, and the search at the end shows that standard output
    // does not have it.
    EXPECT_EQ(s.terminal.shown_phrase(), *w->mnemonic);
    EXPECT_EQ(s.terminal.device_writes.size(), 4u);

    const std::string out = s.out.str();
    const std::string question =
        MARK_CHOICE + "Wallet not found. Create a new one (1) or enter your mnemonic (2)? [1/2]:\n";
    // Compares everything from the first character to the first password marker, so any extra line
    // in between would fail, including a copy of the phrase.
    EXPECT_TRUE(out.starts_with(question +
                                "Invalid choice. Type 1 to create a wallet or 2 to enter your "
                                "mnemonic.\n" +
                                question + MARK_CREATE))
        << out;
    // The phrase went to the device before the first password question.
    EXPECT_LE(s.terminal.out_size_at_write.back(), out.find(MARK_CREATE));
    // One password round for the weak password, one for the mismatch and one that succeeds.
    EXPECT_EQ(count_of(out, MARK_CREATE + "\n=== Wallet file protection ==="), 3u);
    EXPECT_EQ(count_of(out,
                       "The wallet-file password must contain at least 8 characters and one "
                       "uppercase letter.\n" +
                           MARK_CREATE),
              1u);
    // The marker right after the message shows that a mismatch starts again from the first
    // password, not just from the repetition.
    EXPECT_EQ(count_of(out, "Passwords do not match.\n" + MARK_CREATE), 1u);
    EXPECT_TRUE(
        out.ends_with("wallet.json was created, encrypted, and protected by a password on "
                      "this device.\nReminder: do not lose your seed phrase \xE2\x80\x94 "
                      "it is the main access to your wallet.\n"));
    // Checks what was written to disk, not the wallet in memory, so a save that dropped the phrase
    // would be noticed.
    Wallet stored = read_back(path, GOOD);
    EXPECT_EQ(stored.mnemonic, w->mnemonic);
    EXPECT_EQ(stored.sign_priv, w->sign_priv);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    expect_kept_secret(s, secrets_of(*w));
    expect_kept_secret(s, {GOOD});
}

TEST(StartupCreate, SeedBoxForTheDesktopApplication) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    Session s("1\n" + GOOD + "\n" + GOOD + "\n");
    // 62 digits and two more make 64, the hex form of a 32-byte key.
    const std::string key_hex = std::string(62, 'a') + "0f";
    // Having this variable set sends the phrase into an encrypted line on standard output, and the
    // terminal device stays unused.
    s.env.vars["VARNOK_SEED_IPC_KEY_HEX"] = key_hex;
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    const std::string out = s.out.str();
    size_t box = out.find("@@SEED_BOX@@ nonce_hex=");
    ASSERT_NE(box, std::string::npos);
    // As with the device, the phrase is handed over before the first password question.
    EXPECT_LT(box, out.find(MARK_CREATE));
    EXPECT_TRUE(s.terminal.device_writes.empty());
    // Open the box as the desktop application would.
    std::string line = out.substr(box, out.find('\n', box) - box);
    // The label up to the equals sign is 23 characters long, and 48 hex digits of nonce follow.
    // Another 16 characters separate them from the ciphertext, which therefore starts at 23 + 48 +
    // 16 = 87.
    Bytes nonce = *from_hex(line.substr(23, 48));
    Bytes ct = *from_hex(line.substr(23 + 48 + 16));
    Bytes key = *from_hex(key_hex);
    // The last 16 bytes of the box are the tag, so the phrase is that much shorter.
    std::string plain(ct.size() - 16, '\0');
    unsigned long long len = 0;
    // The text passed as associated data is 22 bytes long and has to match the one used for
    // sealing. With any other text or length the call fails, even with the right key.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                  reinterpret_cast<uint8_t*>(plain.data()), &len, nullptr, ct.data(), ct.size(),
                  reinterpret_cast<const uint8_t*>("varnok-desktop-seed-v1"), 22, nonce.data(),
                  key.data()),
              0);
    EXPECT_EQ(plain, *w->mnemonic);
    expect_kept_secret(s, secrets_of(*w));
}

TEST(StartupCreate, FailedHandOverEndsTheFlowWithoutAFile) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    Session s("1\n" + GOOD + "\n" + GOOD + "\n");
    // Four digits decode to 2 bytes, not 32. A malformed key ends the flow; it does not fall back
    // to the terminal device.
    s.env.vars["VARNOK_SEED_IPC_KEY_HEX"] = "abcd";
    EXPECT_EQ(load_or_create_wallet(s.io, path).error(), "invalid desktop seed IPC key length");
    // A file saved at this point would belong to a wallet whose phrase the user has not seen.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The passwords were ready in the input, so the missing marker shows that the flow stopped
    // before asking for them.
    EXPECT_EQ(s.out.str().find(MARK_CREATE), std::string::npos);

    Session none("1\n" + GOOD + "\n" + GOOD + "\n");
    // With neither a key nor a device there is no private way to show the phrase, and it is not
    // printed to standard output instead.
    none.terminal.has_device = false;
    EXPECT_EQ(load_or_create_wallet(none.io, path).error(),
              "cannot open the controlling terminal for the seed phrase");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StartupRestore, InvalidPhraseIsAskedAgainBeforeAnyPassword) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // The first phrase has 11 words, one short of the smallest valid count. The second has spaces
    // in front, which do not end up in the stored phrase.
    Session s("2\nlegal winner thank year wave sausage worth useful legal winner thank\n  " +
              std::string(PINNED_PHRASE) + "\n" + GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    EXPECT_EQ(w->mnemonic, PINNED_PHRASE);
    const std::string out = s.out.str();
    EXPECT_EQ(count_of(out, MARK_MNEMONIC), 2u);
    // Compares the first password marker with the last phrase marker, so all phrase questions must
    // be over before a password is asked for.
    EXPECT_GT(out.find(MARK_CREATE), out.rfind(MARK_MNEMONIC));
    EXPECT_EQ(count_of(out, MARK_CREATE), 1u);
    // The user typed this phrase, so it is not shown again.
    EXPECT_TRUE(s.terminal.device_writes.empty());
    EXPECT_EQ(read_back(path, GOOD).address_hex, PINNED_ADDRESS);
    expect_kept_secret(s, {to_hex(w->sign_priv), to_hex(w->enc_priv), GOOD});
}

TEST(StartupUnlock, WrongPasswordsThenTheRightOneRewritesTheFile) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    Wallet original = wallet_from_phrase(PINNED_PHRASE);
    ASSERT_TRUE(save_wallet_encrypted(path, original, GOOD));
    const auto before = *parse_encrypted_wallet_json(read_all(path));
    // A wrong password, an empty line and the right one. The empty line counts as an ordinary
    // attempt and gets the same refusal.
    Session s("Good Pass 2\n\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    EXPECT_EQ(w->sign_priv, original.sign_priv);
    EXPECT_EQ(w->mnemonic, PINNED_PHRASE);

    const std::string ask = MARK_UNLOCK +
                            "\nThe wallet.json file is protected by a password on this device.\n"
                            "Enter the password to unlock the wallet file on this device.\n" +
                            UNLOCK_PROMPT;
    const std::string refused =
        "Unlock error: Wrong password or damaged wallet.json\n"
        "This password protects only the local wallet.json file on this device.\n"
        "The main way to recover wallet access is your seed phrase.\n";
    // The whole output is compared: three questions, two refusals and nothing after the accepted
    // password.
    EXPECT_EQ(s.out.str(), ask + refused + ask + refused + ask);

    const auto after = *parse_encrypted_wallet_json(read_all(path));
    // Nothing in the wallet changed, yet unlocking encrypts the file again with a fresh salt and
    // nonce. The password stays the same, as the read below shows.
    EXPECT_NE(after.salt_hex, before.salt_hex);
    EXPECT_NE(after.nonce_hex, before.nonce_hex);
    EXPECT_EQ(read_back(path, GOOD).sign_priv, original.sign_priv);
    expect_kept_secret(s, secrets_of(original));
    expect_kept_secret(s, {GOOD});
}

TEST(StartupUnlock, RestoresMissingKeysFromTheStoredPhraseWithoutAsking) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // The private keys are zero but the phrase is stored, so they can be derived again. The odd
    // spaces and the tab in the phrase must not disturb that.
    Wallet partial = without_private_keys(wallet_from_phrase(PINNED_PHRASE));
    partial.mnemonic =
        "  legal winner\tthank year wave sausage worth useful legal winner thank yellow ";
    ASSERT_TRUE(save_wallet_encrypted(path, partial, GOOD));
    Session s(GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(to_hex(w->sign_priv), PINNED_SIGN_PRIV);
    EXPECT_EQ(to_hex(w->enc_priv), PINNED_ENC_PRIV);
    EXPECT_EQ(w->mnemonic, PINNED_PHRASE);
    // Counts the start shared by all markers, so a question for the phrase or for a new password
    // would raise the number.
    EXPECT_EQ(count_of(s.out.str(), "@@PROMPT"), 1u);  // the unlock marker only
    Wallet stored = read_back(path, GOOD);
    // The restored keys and the tidied phrase must also reach the file, or each start would have
    // to derive them again.
    EXPECT_EQ(to_hex(stored.sign_priv), PINNED_SIGN_PRIV);
    EXPECT_EQ(stored.mnemonic, PINNED_PHRASE);
}

TEST(StartupUnlock, RecordWithoutPhraseGetsTheReminderOnAPipe) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    ASSERT_TRUE(
        save_wallet_encrypted(path, without_phrase(wallet_from_phrase(PINNED_PHRASE)), GOOD));
    // The session is not interactive here, so a reminder is all that is printed. On a console the
    // same record leads to an offer to add the phrase.
    Session s(GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_FALSE(w->mnemonic);
    EXPECT_TRUE(s.out.str().ends_with(
        UNLOCK_PROMPT +
        "Seed phrase is not stored in wallet.json. Keep your saved seed phrase safe.\n"));
}

TEST(StartupUnlock, UndecodableRecordEndsTheFlow) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // The encryption itself is valid, so the password is accepted and the failure comes from the
    // record parser. The value ends at column 17, where the bad digit is reported.
    const std::string content = encrypt_text("{\"sign_pub\": \"zz\"}", GOOD);
    write_all(path, content);
    Session s(GOOD + "\n");
    EXPECT_EQ(
        load_or_create_wallet(s.io, path).error(),
        "decrypted wallet parse failed: Invalid character 'z' at position 0 at line 1 column 17");
    // The record is parsed before the file is rewritten, so a bad one leaves the file as it was.
    // Asking again would not help, since the password was right.
    EXPECT_EQ(read_all(path), content);
}

TEST(StartupConvert, PlainFileWithOnlyThePhrase) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // Both key pairs and the address are missing; they have to be derived from the phrase.
    write_all(path, std::string("{\"mnemonic\": \"") + PINNED_PHRASE + "\"}");
    // Two password lines are enough: a plain file needs no unlocking, just a new password and its
    // repetition.
    Session s(GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    expect_complete(*w);
    const std::string out = s.out.str();
    // The notice comes first and the password marker directly after it, so nothing else is asked
    // before the conversion.
    EXPECT_TRUE(
        out.starts_with("\nAn old unencrypted wallet.json file was detected.\n"
                        "A protection password for it will now be created on this device.\n"
                        "This password does not replace the seed phrase and is not access "
                        "to your wallet on the network.\n" +
                        MARK_CREATE))
        << out;
    EXPECT_TRUE(
        out.ends_with("wallet.json was successfully encrypted and protected by a password "
                      "on this device.\nReminder: the main access to the wallet is your "
                      "seed phrase.\n"));
    // The plain text has been replaced at the same path, and no second copy is kept under that
    // name.
    EXPECT_TRUE(is_encrypted_wallet_file(read_all(path)));
    Wallet stored = read_back(path, GOOD);
    EXPECT_EQ(to_hex(stored.sign_pub), PINNED_SIGN_PUB);
    EXPECT_EQ(to_hex(stored.enc_priv), PINNED_ENC_PRIV);
    expect_kept_secret(s, secrets_of(*w));
}

// The old plain file's array form: six strings, the phrase first.
TEST(StartupConvert, ArrayFormPlainFile) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // Members are matched by position: phrase, address, public and private encryption key, public
    // and private signing key. The address is deliberately wrong.
    write_all(path, std::string("[\"") + PINNED_PHRASE + "\", \"stale\", \"" + PINNED_ENC_PUB +
                        "\", \"" + PINNED_ENC_PRIV + "\", \"" + PINNED_SIGN_PUB + "\", \"" +
                        PINNED_SIGN_PRIV + "\"]");
    Session s(GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    // The stored text was "stale", so this value must have been computed from the keys.
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    EXPECT_EQ(w->mnemonic, PINNED_PHRASE);
    EXPECT_TRUE(s.out.str().starts_with("\nAn old unencrypted wallet.json file was detected.\n"));
    EXPECT_EQ(to_hex(read_back(path, GOOD).sign_priv), PINNED_SIGN_PRIV);
}

TEST(StartupConvert, PlainFileWithKeysButNoPhrase) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    Wallet keys_only = without_phrase(wallet_from_phrase(PINNED_PHRASE));
    // A wrong address in a plain file is corrected and not refused, both in memory and in the
    // encrypted file.
    keys_only.address_hex = "stale";
    write_all(path, plain_file(keys_only));
    Session s(GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    // The reminder about the phrase comes before the conversion notice, because the record is
    // completed before it is encrypted.
    EXPECT_TRUE(s.out.str().starts_with(
        "Seed phrase is not stored in wallet.json. Keep your saved seed phrase safe.\n\nAn old"));
    EXPECT_EQ(read_back(path, GOOD).address_hex, PINNED_ADDRESS);
}

TEST(StartupConvert, MissingKeysOnAPipeAskForThePhrase) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // No keys and no phrase, so nothing can be derived and the user has to supply the phrase.
    write_all(path, "{\"address_hex\": \"abc\"}");
    // The phrase is the first answer, with no menu choice before it. The menu belongs to
    // interactive sessions.
    Session s(std::string(PINNED_PHRASE) + "\n" + GOOD + "\n" + GOOD + "\n");
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->address_hex, PINNED_ADDRESS);
    EXPECT_TRUE(s.out.str().starts_with(MARK_MNEMONIC +
                                        "Wallet found, but secret keys are missing.\n"
                                        "Paste the mnemonic on one line:\n\nAn old"));
}

TEST(StartupConvert, BadFilesEndTheFlowAndStayUntouched) {
    const std::string full = plain_file(wallet_from_phrase(PINNED_PHRASE));
    struct Case {
        std::string content;
        std::string text;  // exact, or a prefix when it ends in "..."
    };
    // The parse errors name the column where reading stopped: in {"sign_pub": 5} the number is at
    // column 14. The bare phrase is 75 characters plus two quotes, hence column 77, and the
    // message says just "string" without repeating it. The last two files are cut 40 characters
    // into the phrase and into the signing key, the places where an error text could most easily
    // quote a secret.
    const Case cases[] = {
        {"", "Invalid wallet.json: ..."},
        {"not json at all", "Invalid wallet.json: ..."},
        {full.substr(0, full.size() / 2), "Invalid wallet.json: ..."},
        {"{\"sign_pub\": 5}",
         "Invalid wallet.json: invalid type: integer `5`, expected a string at "
         "line 1 column 14"},
        {"{\"address_hex\": \"a\", \"address_hex\": \"b\"}",
         "Invalid wallet.json: duplicate field `address_hex` at line 1 column 34"},
        {"[1]",
         "Invalid wallet.json: invalid type: integer `1`, expected a string at line 1 column 2"},
        {"{\"mnemonic\": \"legal winner thank\"}",
         "Invalid mnemonic: mnemonic has an invalid word count: 3. Word count must be 12, 15, 18, "
         "21, or 24"},
        {"{\"a\": \"\xFF\"}", "stream did not contain valid UTF-8"},
        {"\"" + std::string(PINNED_PHRASE) + "\"",
         "Invalid wallet.json: invalid type: string, expected struct Wallet at line 1 column 77"},
        {full.substr(0, full.find(PINNED_PHRASE) + 40), "Invalid wallet.json: ..."},
        {full.substr(0, full.find(PINNED_SIGN_PRIV) + 40), "Invalid wallet.json: ..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        std::string path = dir.file("wallet.json");
        write_all(path, c.content);
        // These answers would be enough for a successful conversion, so a failure comes from the
        // file and not from missing input.
        Session s(std::string(PINNED_PHRASE) + "\n" + GOOD + "\n" + GOOD + "\n");
        auto r = load_or_create_wallet(s.io, path);
        ASSERT_FALSE(r);
        if (c.text.ends_with("...")) {
            EXPECT_TRUE(r.error().starts_with(c.text.substr(0, c.text.size() - 3))) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
        EXPECT_EQ(read_all(path), c.content);
        // No temporary file either, so the flow ended before a save had begun or left traces.
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        // The console prints this text: no part of the file's secrets may be in it.
        for (const char* secret : {PINNED_PHRASE, PINNED_SIGN_PRIV, PINNED_ENC_PRIV}) {
            // The first 12 characters are enough for a match, so a shortened quote of a secret is
            // caught too.
            EXPECT_EQ(r.error().find(std::string(secret).substr(0, 12)), std::string::npos)
                << r.error();
        }
    }
}

TEST(StartupForeignFormat, IsNeverOverwritten) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    ASSERT_TRUE(save_wallet_encrypted(path, wallet_from_phrase(PINNED_PHRASE), GOOD));
    // A valid file with a changed version stands for one written in a format this code does not
    // know.
    auto f = *parse_encrypted_wallet_json(read_all(path));
    f.format = "varnok-wallet-encrypted-v3";
    // The encrypted members without any format: a damaged or foreign file, not a plain one.
    const std::string members = "\"salt_hex\": \"" + f.salt_hex + "\", \"nonce_hex\": \"" +
                                f.nonce_hex + "\", \"ciphertext_hex\": \"" + f.ciphertext_hex +
                                "\"";
    // Five files with different signs of encryption: another version, a format text alone, the
    // encrypted members without a format, the same with a kdf, and just a ciphertext. Taking any
    // of them for a plain file would lead to its being overwritten.
    for (const std::string& content :
         {encrypted_wallet_to_json(f),
          std::string("{\"format\": \"varnok-wallet-v9\", \"blob\": [1]}"), "{" + members + "}",
          "{\"kdf\": \"pbkdf2-hmac-sha256\", " + members + "}",
          "{\"ciphertext_hex\": \"" + f.ciphertext_hex + "\"}"}) {
        SCOPED_TRACE(content);
        write_all(path, content);
        // The input would be enough to set up a wallet, so code that misread the file would run
        // through and replace it.
        Session s(std::string(PINNED_PHRASE) + "\n" + GOOD + "\n" + GOOD + "\n");
        EXPECT_EQ(load_or_create_wallet(s.io, path).error(),
                  "wallet.json is encrypted in an unknown format; the file was left unchanged.");
        EXPECT_EQ(read_all(path), content);
        // The refusal comes before the first question, so not a single answer was read.
        EXPECT_EQ(s.in.reads(), 0u);
    }
}

TEST(StartupConsole, MissingKeysMenuCanCreateANewWallet) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    // Without private keys and without a phrase this address cannot be recovered from the file
    // alone.
    Wallet old = without_phrase(without_private_keys(wallet_from_phrase(PINNED_PHRASE)));
    write_all(path, plain_file(old));
    // 3 is refused and brings the menu back, 2 creates a new wallet, and the two passwords follow.
    Session s("3\n2\n" + GOOD + "\n" + GOOD + "\n");
    // This brings up the menu. Without it the flow would ask for the phrase straight away.
    s.terminal.is_interactive = true;
    auto w = load_or_create_wallet(s.io, path);
    ASSERT_TRUE(w) << w.error();
    expect_complete(*w);
    EXPECT_NE(w->address_hex, PINNED_ADDRESS);  // the announced address change
    ASSERT_TRUE(w->mnemonic);
    EXPECT_EQ(s.terminal.shown_phrase(), *w->mnemonic);
    const std::string menu =
        "Wallet found, but secret keys are missing.\n"
        "1) Enter an existing mnemonic\n"
        "2) Create a new one (THE ADDRESS WILL CHANGE)\n"
        "Choice [1/2]: ";
    const std::string out = s.out.str();
    const std::string dialogue = menu +
                                 "Invalid choice. Type 1 to enter your mnemonic or 2 to create a "
                                 "new wallet.\n" +
                                 menu;
    EXPECT_TRUE(out.starts_with(dialogue)) << out;
    // The new phrase is shown before anything else is printed.
    EXPECT_EQ(s.terminal.out_size_at_write.front(), dialogue.size());
    // The passwords were read hidden.
    EXPECT_EQ(count_of(s.err.str(), "[hidden]\n"), 2u);
    EXPECT_EQ(read_back(path, GOOD).mnemonic, w->mnemonic);
    expect_kept_secret(s, secrets_of(*w));
    expect_kept_secret(s, {GOOD});
}

TEST(StartupConsole, SeedOfferStoresAMatchingPhraseOnly) {
    struct Case {
        std::string answers;
        bool ok;
        std::optional<std::string> stored;
    };
    // Both yes and Y accept the offer. The phrase of another wallet ends the flow with an error,
    // because storing it would make the file contradict its own keys. The answer n and an empty
    // line both decline, and the start then succeeds without a phrase.
    const Case cases[] = {
        {"yes\n" + std::string(PINNED_PHRASE) + "\n", true, PINNED_PHRASE},
        {"Y\n" + std::string(OTHER_PHRASE) + "\n", false, std::nullopt},
        {"n\n", true, std::nullopt},
        {"\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        TempDir dir;
        std::string path = dir.file("wallet.json");
        ASSERT_TRUE(
            save_wallet_encrypted(path, without_phrase(wallet_from_phrase(PINNED_PHRASE)), GOOD));
        // Taken after the setup save, so it shows whether the start itself has touched the file.
        const std::string before = read_all(path);
        Session s(GOOD + "\n" + c.answers);
        s.terminal.is_interactive = true;
        auto r = load_or_create_wallet(s.io, path);
        EXPECT_NE(s.out.str().find(
                      "\nThe seed phrase is not saved inside the encrypted wallet.json file yet.\n"
                      "You can add it now if you want to view it later through the node menu.\n"
                      "The phrase will be stored only inside the already encrypted wallet.json "
                      "file.\nAdd the seed phrase now? [y/N]: "),
                  std::string::npos);
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), "This seed phrase does not match the current wallet.");
            // The password was right, yet the file is the same byte for byte: the rewrite waits
            // until the phrase has been accepted.
            EXPECT_EQ(read_all(path), before);
            // The result holds an error here, so the checks below, which read the wallet, must be
            // skipped.
            continue;
        }
        EXPECT_EQ(r->mnemonic, c.stored);
        EXPECT_EQ(read_back(path, GOOD).mnemonic, c.stored);
        // The success text must appear exactly when a phrase was stored, and must be missing after
        // a refusal by the user.
        EXPECT_EQ(s.out.str().find("The seed phrase was successfully saved") != std::string::npos,
                  c.stored.has_value());
    }
}

TEST(StartupInputEnds, EveryLoopStopsInsteadOfAskingForever) {
    struct Case {
        const char* name;
        std::string file;  // empty: no wallet file
        std::string answers;
        bool console;
        std::string text;
    };
    // Built once and shared by both unlock cases, since each save runs the slow key derivation.
    const std::string encrypted = [] {
        TempDir d;
        EXPECT_TRUE(save_wallet_encrypted(d.file("w"), wallet_from_phrase(PINNED_PHRASE), GOOD));
        return read_all(d.file("w"));
    }();
    // Has an address but no keys and no phrase, which leads to the menu on a console and to the
    // phrase question on a pipe.
    const std::string no_keys = "{\"address_hex\": \"x\"}";
    const std::string ended(INPUT_ENDED_TEXT);
    // Each input stops at a different question, some after a wrong answer, so the loops are tested
    // both on the first pass and on a repeated one. In the second case the 9 has no line break and
    // still counts as an answer.
    const Case cases[] = {
        {"choice", "", "", false, ended},
        {"choice after a wrong answer", "", "9", false, ended},
        {"phrase", "", "2\nnot a phrase\n", false, ended},
        {"new password", "", "1\n", false, ended},
        {"new password after a mismatch", "", "1\nGood Pass 1\nGood Pass 2\n", false, ended},
        {"unlock", encrypted, "Wrong Pass 1\n", false, ended},
        {"unlock on a console", encrypted, "", true, ended},
        {"missing-keys menu", no_keys, "", true, ended},
        {"missing-keys phrase on a pipe", no_keys, "", false, ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.file("wallet.json");
        if (!c.file.empty()) write_all(path, c.file);
        Session s(c.answers);
        s.terminal.is_interactive = c.console;
        auto r = load_or_create_wallet(s.io, path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.text);
        // The longest input has three lines, and the read that meets the end makes four. A loop
        // that kept asking would go past that.
        EXPECT_LE(s.in.reads(), 4u);
        // Running out of input must not create a wallet file, and an existing one has to stay as
        // it was.
        if (c.file.empty()) {
            EXPECT_FALSE(std::filesystem::exists(path));
        } else {
            EXPECT_EQ(read_all(path), c.file);
        }
    }
}

TEST(StartupReadFailure, EndsTheFlowWithTheSystemText) {
    TempDir dir;
    Session s("1\n");
    s.in.fail_at(1);
    // A failed read reports the system's own text, which tells it apart from input that has simply
    // ended.
    EXPECT_EQ(load_or_create_wallet(s.io, dir.file("wallet.json")).error(),
              "Input/output error (os error 5)");
}

// Sets up the state during an action: the encrypted file holds the secrets, and the wallet in
// memory has had them wiped.
class Confirmation : public ::testing::Test {
protected:
    void SetUp() override {
        running = wallet_from_phrase(PINNED_PHRASE);
        // Must come before the wipe, or the file would be saved without keys and each confirmation
        // would be refused.
        ASSERT_TRUE(save_wallet_encrypted(path, running, GOOD));
        wipe_secrets(running);  // the console keeps public parts only
    }
    std::expected<Wallet, std::string> confirm(const std::string& answer) {
        // A fresh session for each call, so the output below belongs to one confirmation.
        Session s(answer);
        auto r = confirm_wallet_password(s.io, running, path, "sign and send this transfer");
        // The complete output is one question, whatever the answer was. A wrong password is not
        // asked for again; the error goes back to the caller.
        EXPECT_EQ(s.out.str(),
                  "\nPassword confirmation is required to sign and send this transfer.\n"
                  "Wallet password: ");
        // Runs before the result is returned, so refused confirmations are checked for leaks too.
        expect_kept_secret(s, {PINNED_PHRASE, PINNED_SIGN_PRIV, GOOD});
        return r;
    }
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it: members are built in the order of
    // their declaration.
    std::string path = dir.file("wallet.json");
    Wallet running;
};

TEST_F(Confirmation, RightPasswordUnlocksACopy) {
    auto copy = confirm(GOOD + "\n");
    ASSERT_TRUE(copy) << copy.error();
    EXPECT_EQ(to_hex(copy->sign_priv), PINNED_SIGN_PRIV);
    EXPECT_EQ(to_hex(copy->enc_priv), PINNED_ENC_PRIV);
    EXPECT_EQ(copy->mnemonic, PINNED_PHRASE);
    // The secrets exist in the returned copy only; the wallet passed in stays wiped.
    EXPECT_TRUE(is_zero_key(running.sign_priv));
    SigningKey key = signing_key_from_wallet(*copy);
    // The key from the copy must produce the public key of the running wallet, or its signatures
    // would not fit the address.
    EXPECT_EQ(key.public_key(), running.sign_pub);
}

TEST_F(Confirmation, RefusalTexts) {
    // One of the steps below refers to this wallet by reference, so it must outlive the table.
    Wallet other = wallet_from_phrase(OTHER_PHRASE);
    struct Case {
        const char* name;
        // Changes the wallet file just before the password is given; an empty function leaves it
        // as it is.
        std::function<void()> arrange;
        std::string answer;
        std::string text;
    };
    // The first case deletes the file and still gets the text about the password, so an empty
    // answer is refused before anything is read. Ended input is treated in the same way. A damaged
    // ciphertext reads like a wrong password, since the tag covers both. The other wallet's file
    // is opened with its own correct password, so it is refused for its content. The last case
    // decrypts properly and fails in the parser.
    const Case cases[] = {
        {"empty answer, file never read", [&] { std::filesystem::remove(path); }, "\n",
         "Enter the wallet password."},
        {"ended input", [] {}, "", "Enter the wallet password."},
        {"wrong password", [] {}, "Good Pass 2\n", "Wrong wallet password. Try again."},
        {"damaged tag",
         [&] {
             auto f = *parse_encrypted_wallet_json(read_all(path));
             // Replaced by another valid hex digit, so the file still decodes and the tag is what
             // fails.
             f.ciphertext_hex[0] = f.ciphertext_hex[0] == 'a' ? 'b' : 'a';
             write_all(path, encrypted_wallet_to_json(f));
         },
         GOOD + "\n", "Wrong wallet password. Try again."},
        {"file deleted", [&] { std::filesystem::remove(path); }, GOOD + "\n",
         "Could not read wallet.json: No such file or directory (os error 2)"},
        {"plain record", [&] { write_all(path, plain_file(wallet_from_phrase(PINNED_PHRASE))); },
         GOOD + "\n", "wallet.json is not encrypted; action canceled."},
        {"another wallet's file",
         [&] { ASSERT_TRUE(save_wallet_encrypted(path, other, "Other Pass 1")); }, "Other Pass 1\n",
         "wallet.json belongs to a different wallet; action canceled."},
        {"signing key left out",
         [&] {
             Wallet w = wallet_from_phrase(PINNED_PHRASE);
             // The encryption key and the phrase stay in the file, yet the action is refused: the
             // phrase is not used here to restore the signing key.
             w.sign_priv.fill(0);
             ASSERT_TRUE(save_wallet_encrypted(path, w, GOOD));
         },
         GOOD + "\n", "wallet.json does not contain the signing keys; action canceled."},
        {"undecodable record", [&] { write_all(path, encrypt_text("[", GOOD)); }, GOOD + "\n",
         "Decrypted wallet.json is invalid: ..."},
    };
    const std::string original = read_all(path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several steps delete or replace the file, so each case starts again from the same good
        // one.
        write_all(path, original);
        c.arrange();
        auto r = confirm(c.answer);
        ASSERT_FALSE(r);
        if (c.text.ends_with("...")) {
            EXPECT_TRUE(r.error().starts_with(c.text.substr(0, c.text.size() - 3))) << r.error();
        } else {
            EXPECT_EQ(r.error(), c.text);
        }
    }
}

// The copy is passed by reference and wiped in place when it is refused, so the caller's own
// variable can be checked afterwards.
TEST(CheckUnlockedCopy, RefusedCopiesLoseEverySecret) {
    Wallet running = wallet_from_phrase(PINNED_PHRASE);
    Wallet foreign = wallet_from_phrase(OTHER_PHRASE);
    EXPECT_EQ(check_unlocked_copy(running, foreign).error(),
              "wallet.json belongs to a different wallet; action canceled.");
    // This wallet was complete before the call, so the missing phrase and the zero keys are the
    // work of the refusal.
    EXPECT_FALSE(foreign.mnemonic);
    EXPECT_TRUE(is_zero_key(foreign.sign_priv));
    EXPECT_TRUE(is_zero_key(foreign.enc_priv));

    // Same wallet but a changed stored address counts as foreign too.
    Wallet relabelled = wallet_from_phrase(PINNED_PHRASE);
    // The keys still match those of the running wallet, so this case depends on the address alone.
    relabelled.address_hex = std::string(64, '0');
    EXPECT_EQ(check_unlocked_copy(running, relabelled).error(),
              "wallet.json belongs to a different wallet; action canceled.");

    // A wiped copy still names the running wallet, but it holds no keys.
    Wallet wiped = wallet_from_phrase(PINNED_PHRASE);
    // Wiping removes the phrase and the private keys but leaves the address and public keys. The
    // copy therefore passes the identity check and is refused by the later one for keys.
    wipe_secrets(wiped);
    EXPECT_EQ(check_unlocked_copy(running, wiped).error(),
              "wallet.json does not contain the signing keys; action canceled.");

    Wallet fine = wallet_from_phrase(PINNED_PHRASE);
    EXPECT_TRUE(check_unlocked_copy(running, fine));
    // An accepted copy keeps its secrets, because the caller needs them for signing and has to
    // wipe them itself.
    EXPECT_EQ(fine.mnemonic, PINNED_PHRASE);
}

}  // namespace
}  // namespace varnok
