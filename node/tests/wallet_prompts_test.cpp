// The wallet's questions: password entry on a pipe and on a terminal, the seed-phrase and
// new-password questions, and the two ways a seed phrase is handed over.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include "wallet/prompts.h"
#include "wallet_test_util.h"

namespace varnok {
namespace {

using namespace varnok::testing;

// With the fake terminal in its default state the question goes to standard output and the answer
// is a single plain read. The "next" lines show that nothing after the first line end gets into
// the password.
TEST(ReadPassword, OnAPipe) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // Only line-end characters are cut from the tail: blanks and tabs may belong to the password,
    // while a run of carriage returns goes as a whole, so "a\r\r\n" gives "a". Input that stops
    // without a line end still counts as an answer.
    const Case cases[] = {
        {"Secret\r\nnext\n", "Secret"},
        {"  Two Blanks  \nnext\n", "  Two Blanks  "},
        {"NoLineEnd", "NoLineEnd"},
        {"", ""},
        {"\nnext\n", ""},
        {"a\r\r\nnext\n", "a"},
        {"tab\t\nnext\n", "tab\t"},
    };
    for (const auto& c : cases) {
        Session s(c.input);
        auto r = read_password(s.io, "Prompt: ");
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected);
        EXPECT_EQ(s.out.str(), "Prompt: ");
        EXPECT_EQ(s.in.reads(), 1u);
    }
}

TEST(ReadPassword, ReadFailuresCarryTheirText) {
    Session broken("x\n");
    broken.in.fail_at(1);
    EXPECT_EQ(read_password(broken.io, "P: ").error(),
              "Password input error: Input/output error (os error 5)");
    Session bad_utf8("ab\xFF\n");
    EXPECT_EQ(read_password(bad_utf8.io, "P: ").error(),
              "Password input error: stream did not contain valid UTF-8");
}

// On a full device a buffered stream fails only when it is flushed: a line must still end the
// process, while a failed flush of a prompt without a line end is ignored.
TEST(WalletSayDeathTest, FailedLineOnStandardOutputIsFatal) {
    // /dev/full opens normally but refuses what is written to it; the stream's buffer hides that
    // until a flush.
    std::ofstream full("/dev/full");
    ASSERT_TRUE(full.is_open());
    Session s("");
    WalletIo io{s.in, full, s.err, s.terminal, s.env};
    wallet_say(io, "Prompt: ");
    wallet_flush(io);
    // EXPECT_DEATH runs its statement in a child process, so io can be used again for the second
    // check. The text is looked for on the child's real standard error, not in s.err.
    EXPECT_DEATH(say_line(io, MARKER_CHOICE), "failed printing to stdout");
    EXPECT_DEATH(prompt_mnemonic(io, std::nullopt), "failed printing to stdout");
}

TEST(ReadPassword, HiddenOnATerminal) {
    Session s("\n\nMy Secret 1\r\n");
    s.terminal.is_interactive = true;
    auto r =
        read_password(s.io, "  Enter the password to unlock the wallet file on this device::  ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "My Secret 1");
    // In the expected text \x1b[2K erases a line and \x1b[1A moves up one. Three questions fill
    // three lines, so three erasures need only two moves up, and the final text lands where the
    // first question stood.
    const std::string q = "Enter the password to unlock the wallet file on this device: ";
    // Two empty entries ask again on new lines; then all three lines become one.
    EXPECT_EQ(s.err.str(),
              q + "\n" + q + "\n" + q + "\r\x1b[2K\x1b[1A\x1b[2K\x1b[1A\x1b[2K" + q + "[hidden]\n");
    EXPECT_EQ(s.out.str(), "");
    EXPECT_EQ(s.in.echo_at_read, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(s.terminal.echo_on);
}

// Standard output redirected (a file, a pipe to tee) while the user types at the terminal: the
// entry is still hidden, its question on standard error, nothing on standard output.
TEST(ReadPassword, HiddenWhenOnlyInputIsATerminal) {
    Session s("Secret12X\n");
    // Only the input side is a terminal. Hiding has to follow the place where the user types, or
    // redirected output would leave the password visible on the screen.
    s.terminal.input_terminal = true;
    auto r = read_password(s.io, "Wallet password: ");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Secret12X");
    EXPECT_EQ(s.in.echo_at_read, (std::vector<bool>{false}));
    EXPECT_EQ(s.err.str(), "Wallet password: \r\x1b[2KWallet password: [hidden]\n");
    EXPECT_EQ(s.out.str(), "");
    EXPECT_TRUE(s.terminal.echo_on);
    // The question is held for Ctrl+C only while the entry waits.
    EXPECT_EQ(s.terminal.hidden_questions, (std::vector<std::string>{"Wallet password: ", ""}));
}

TEST(ReadPassword, HiddenEntryStopsWhenInputEnds) {
    Session s("");
    s.terminal.is_interactive = true;
    // An empty entry asks again, so the end of input needs its own way out, or the question would
    // repeat without end.
    EXPECT_EQ(read_password(s.io, "Wallet password: ").error(), INPUT_ENDED_TEXT);
    EXPECT_TRUE(s.terminal.echo_on);
}

TEST(PromptMnemonic, RepeatsUntilAPhraseDerives) {
    const std::string phrase = PINNED_PHRASE;
    // The first two lines are the halves of the right phrase: lines are judged one by one and not
    // joined. The fourth has twelve known words and fails only by its checksum; the fifth fails by
    // the capital in "Thank". The last is right and comes back without its outer blanks.
    Session s(
        "legal winner thank year wave sausage\n"
        "worth useful legal winner thank yellow\n"
        " \xC2\xA0 \n"
        "legal winner thank year wave sausage worth useful legal winner thank year\n"
        "legal winner thank year wave sausage worth useful legal winner Thank yellow\n"
        "\t" +
        phrase + "  \r\n");
    auto r = prompt_mnemonic(s.io, std::string_view("Wallet found, but secret keys are missing."));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, phrase);
    const std::string ask =
        "@@PROMPT_WALLET_MNEMONIC@@\nWallet found, but secret keys are missing.\n"
        "Paste the mnemonic on one line:\n";
    const std::string count6 =
        "Invalid mnemonic word count: 6. Word count must be 12, 15, 18, "
        "21, or 24.\nCheck that the whole seed phrase was pasted on one "
        "line.\n";
    // This hint follows the decoder's refusals only; a wrong count gets advice about pasting. The
    // decoder numbers words from zero, so "Thank", the eleventh word, is reported as word 10.
    const std::string hint = "Invalid mnemonic. Check the words, order, spaces, and language.\n";
    EXPECT_EQ(s.out.str(),
              ask + count6 + ask + count6 + ask + "Empty mnemonic. Try again.\n" + ask +
                  "Invalid mnemonic: the mnemonic has an invalid checksum\n" + hint + ask +
                  "Invalid mnemonic: mnemonic contains an unknown word (word 10)\n" + hint + ask);
}

TEST(PromptMnemonic, BlankHeaderIsLeftOutAndEndedInputStops) {
    Session s("one two\n");
    auto r = prompt_mnemonic(s.io, std::string_view("   "));
    EXPECT_EQ(r.error(), INPUT_ENDED_TEXT);
    EXPECT_EQ(
        count_of(s.out.str(), "@@PROMPT_WALLET_MNEMONIC@@\nPaste the mnemonic on one line:\n"), 2u);
    // The first read is refused for its two words, the second meets the end of input and leaves
    // the loop.
    EXPECT_EQ(s.in.reads(), 2u);
    Session broken("");
    broken.in.fail_at(1);
    EXPECT_EQ(prompt_mnemonic(broken.io, std::nullopt).error(), "Input/output error (os error 5)");
}

TEST(PromptNewPassword, RuleAndRepetition) {
    struct Case {
        std::string answers;
        std::string result;  // the password, or the refusal text
        bool ok;
        size_t reads;
    };
    const std::string rule =
        "The wallet-file password must contain at least 8 characters and one uppercase letter.";
    // The literals break after É because a \x escape swallows each hex digit behind it, and b to f
    // are such digits. A trailing blank makes the two entries differ, a carriage return does not.
    const Case cases[] = {
        {"abcdefgh\nabcdefgh\n", rule, false, 1},  // no capital
        {"Abcdefg\nAbcdefg\n", rule, false, 1},    // seven characters
        {"", rule, false, 1},                      // ended input
        {"\xC3\x89"
         "bcdefgh\n\xC3\x89"
         "bcdefgh\n",
         "\xC3\x89"
         "bcdefgh",
         true, 2},  // É
        // Eight Cyrillic letters (16 bytes), one capital.
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB8\xD0\xBA\n"
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB8\xD0\xBA\n",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB8\xD0\xBA", true, 2},
        // Seven Cyrillic letters: 14 bytes but too short.
        {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82\xD0\xB8\n", rule, false, 1},
        {"Abcdefgh\nAbcdefgx\n", "Passwords do not match.", false, 2},
        {"Abcdefgh\nAbcdefgh \n", "Passwords do not match.", false, 2},
        {"Abcdefgh\r\nAbcdefgh\n", "Abcdefgh", true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answers);
        Session s(c.answers);
        auto r = prompt_new_password(s.io);
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error(), c.result);
        EXPECT_EQ(s.in.reads(), c.reads);
        EXPECT_EQ(count_of(s.out.str(), "Repeat the wallet-file password: "), c.reads - 1);
    }
}

TEST(PromptNewPassword, ExplanationBlock) {
    Session s("Good Pass 1\nGood Pass 1\n");
    ASSERT_TRUE(prompt_new_password(s.io));
    EXPECT_EQ(s.out.str(),
              "@@PROMPT_WALLET_PASSWORD_CREATE@@\n\n"
              "=== Wallet file protection ===\n"
              "A password will now be created to protect your wallet file on THIS device.\n"
              "This password is NOT access to your wallet on the network.\n"
              "Your seed phrase is the main access to your wallet.\n"
              "Do not lose your seed phrase: it is what lets you restore wallet access.\n"
              "This password only encrypts wallet.json on this device,\n"
              "so it cannot be used if someone steals the file.\n\n"
              "Enter a new password to protect the wallet file: "
              "Repeat the wallet-file password: ");
}

// Splits "@@SEED_BOX@@ nonce_hex=N ciphertext_hex=C\n" and opens the box with the key.
std::optional<std::string> open_seed_box(const std::string& line, const Bytes& key,
                                         size_t* nonce_digits = nullptr,
                                         size_t* ct_digits = nullptr) {
    const std::string head = "@@SEED_BOX@@ nonce_hex=";
    const std::string mid = " ciphertext_hex=";
    if (!line.starts_with(head) || !line.ends_with("\n")) return std::nullopt;
    size_t m = line.find(mid);
    if (m == std::string::npos) return std::nullopt;
    std::string nonce_hex = line.substr(head.size(), m - head.size());
    // The ciphertext runs from behind mid up to the final line end. With a 48-digit nonce, m is 23
    // + 48 = 71 and the digits start at 71 + 16 = 87.
    std::string ct_hex = line.substr(m + mid.size(), line.size() - 1 - m - mid.size());
    if (nonce_digits) *nonce_digits = nonce_hex.size();
    if (ct_digits) *ct_digits = ct_hex.size();
    auto nonce = from_hex(nonce_hex);
    auto ct = from_hex(ct_hex);
    // XChaCha20-Poly1305 takes a 24-byte nonce and adds a 16-byte tag. The size check has to come
    // before the subtraction below, which would wrap around for a shorter ciphertext.
    if (!nonce || !ct || nonce->size() != 24 || ct->size() < 16) return std::nullopt;
    std::string plain(ct->size() - 16, '\0');
    unsigned long long len = 0;
    if (sodium_init() < 0) return std::nullopt;
    // The 22 bytes of associated data are authenticated but not part of the message: a box sealed
    // under another label fails here just like one sealed with another key. The caller must pass a
    // 32-byte key.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<uint8_t*>(plain.data()), &len, nullptr, ct->data(), ct->size(),
            reinterpret_cast<const uint8_t*>("varnok-desktop-seed-v1"), 22, nonce->data(),
            key.data()) != 0) {
        return std::nullopt;
    }
    return plain;
}

const std::string SEED_KEY_HEX = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(ShowSeed, SealedForTheDesktopApplication) {
    Bytes key = *from_hex(SEED_KEY_HEX);
    std::string upper = SEED_KEY_HEX;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    Session s("");
    // Blanks around the key and capital hex digits must not matter.
    s.env.vars["VARNOK_SEED_IPC_KEY_HEX"] = "  " + upper + "\t";
    const std::string phrase = PINNED_PHRASE;
    ASSERT_TRUE(show_seed_securely(s.io, phrase + "\n"));
    ASSERT_TRUE(show_seed_securely(s.io, phrase));
    std::string out = s.out.str();
    size_t nl = out.find('\n');
    std::string first = out.substr(0, nl + 1);
    std::string second = out.substr(nl + 1);
    size_t nonce_digits = 0, ct_digits = 0;
    EXPECT_EQ(open_seed_box(first, key, &nonce_digits, &ct_digits).value_or("(unopened)"), phrase);
    EXPECT_EQ(nonce_digits, 48u);
    // Hex doubles the size and the tag adds 16 bytes: the 75-byte phrase gives 2 * 91 = 182
    // digits. No line end is sealed, though the first call passed one.
    EXPECT_EQ(ct_digits, 2 * (phrase.size() + 16));
    EXPECT_EQ(open_seed_box(second, key).value_or("(unopened)"), phrase);
    // A fresh nonce per call makes two boxes of one phrase differ.
    EXPECT_NE(first, second);
    EXPECT_EQ(out.find("legal"), std::string::npos);
    EXPECT_TRUE(s.terminal.device_writes.empty());
}

TEST(ShowSeed, RefusalsShowNothing) {
    struct Case {
        std::optional<std::string> key;
        std::string phrase;
        std::string text;
    };
    // The order of the checks shows in the texts. A blank phrase is refused before the key is
    // looked at, as "zz" draws no complaint. Decoding comes before the length: 63 digits are an
    // invalid key, 62 digits a wrong length. A key of blanks is refused and does not lead to the
    // console.
    const Case cases[] = {
        {SEED_KEY_HEX.substr(0, 62), PINNED_PHRASE, "invalid desktop seed IPC key length"},
        {SEED_KEY_HEX + "00", PINNED_PHRASE, "invalid desktop seed IPC key length"},
        {"", PINNED_PHRASE, "invalid desktop seed IPC key length"},
        {"   ", PINNED_PHRASE, "invalid desktop seed IPC key length"},
        {"0x" + SEED_KEY_HEX.substr(2), PINNED_PHRASE, "invalid desktop seed IPC key"},
        {SEED_KEY_HEX.substr(1), PINNED_PHRASE, "invalid desktop seed IPC key"},
        {"zz", " \n\t", "seed phrase is empty"},
        {std::nullopt, "", "seed phrase is empty"},
    };
    for (const auto& c : cases) {
        Session s("");
        if (c.key) s.env.vars["VARNOK_SEED_IPC_KEY_HEX"] = *c.key;
        auto r = show_seed_securely(s.io, c.phrase);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.text);
        EXPECT_EQ(s.out.str(), "");
        EXPECT_TRUE(s.terminal.device_writes.empty());
    }
}

TEST(ShowSeed, ConsoleDeviceWithoutTheKey) {
    Session s("");
    ASSERT_TRUE(show_seed_securely(s.io, std::string(" ") + PINNED_PHRASE + "\n"));
    EXPECT_EQ(s.terminal.device_writes,
              (std::vector<std::string>{"\n", "=== YOUR SEED PHRASE ===\n",
                                        std::string(PINNED_PHRASE) + "\n",
                                        "========================\n"}));
    EXPECT_EQ(s.out.str(), "");

    // A value that is not UTF-8 counts as no key.
    Session odd("");
    odd.env.vars["VARNOK_SEED_IPC_KEY_HEX"] = "\xFF\xFE";
    ASSERT_TRUE(show_seed_securely(odd.io, PINNED_PHRASE));
    EXPECT_EQ(odd.terminal.device_writes.size(), 4u);

    Session none("");
    none.terminal.has_device = false;
    EXPECT_EQ(show_seed_securely(none.io, PINNED_PHRASE).error(),
              "cannot open the controlling terminal for the seed phrase");

    Session failing("");
    // The third write is the phrase itself, so two writes have gone out by then; the failure must
    // not send the phrase to standard output instead.
    failing.terminal.device_fail_at = 3;
    EXPECT_EQ(show_seed_securely(failing.io, PINNED_PHRASE).error(),
              "cannot write the seed phrase to the controlling terminal");
    EXPECT_EQ(failing.terminal.device_writes.size(), 2u);
    EXPECT_EQ(failing.out.str(), "");
}

// A process without a controlling terminal gets the open failure from the real device path,
// and nothing reaches its standard output.
TEST(ShowSeed, RealDeviceMissingWithoutControllingTerminal) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // A child does this so that setsid leaves the test program's own terminal alone. It uses the
    // real std::cout, so that the pipe would catch a phrase written there.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(pipe_fds[0]);
        ::dup2(pipe_fds[1], 1);
        ::setsid();  // leaves the controlling terminal, if there was one
        ScriptReader in("");
        FakeEnv env;
        std::ostringstream err;
        WalletIo io{in, std::cout, err, system_terminal(), env};
        auto r = show_seed_securely(io, PINNED_PHRASE);
        // _exit skips the flushing of streams, so without this a phrase left in the buffer would
        // go unnoticed. The result travels as the exit code, since a failed check in the child
        // would not reach the parent.
        std::cout.flush();
        bool expected =
            !r && r.error() == "cannot open the controlling terminal for the seed phrase";
        ::_exit(expected ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string got;
    char buf[256];
    // The loop ends when the last write end closes with the child; the parent has closed its own
    // copy, or it would wait forever.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        got.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "");
}

TEST(PasswordRule, CountsScalarsAndUnicodeCapitals) {
    EXPECT_TRUE(password_meets_rule("abcdefgH"));
    EXPECT_FALSE(password_meets_rule("abcdefgh"));
    EXPECT_FALSE(password_meets_rule("Abcdefg"));
    // Seven digits and one capital make eight characters; lowercase letters are not required.
    EXPECT_TRUE(password_meets_rule("1234567\xE1\xBA\x9E"));  // capital sharp s
    // Seven characters in 13 bytes fail; eight in 15 bytes pass.
    EXPECT_FALSE(
        password_meets_rule("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                            "A"));
    EXPECT_TRUE(
        password_meets_rule("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
                            "A"));
}

}  // namespace
}  // namespace varnok
