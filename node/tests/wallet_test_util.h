// Scripted stand-ins for the wallet's standard streams, terminal and environment, and file
// helpers; TempDir gives a temporary folder per test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "wallet/wallet.h"

namespace varnok::testing {

// Hands out a fixed text line by line, like standard input fed from a pipe.
class ScriptReader final : public LineReader {
public:
    explicit ScriptReader(std::string text) : text_(std::move(text)) {}
    std::expected<std::string, std::string> read_line() override {
        ++reads_;
        if (echo_flag) echo_at_read.push_back(*echo_flag);
        if (fail_at_ && reads_ == fail_at_) {
            ended_ = true;
            return std::unexpected(std::string("Input/output error (os error 5)"));
        }
        size_t nl = text_.find('\n', pos_);
        size_t end = nl == std::string::npos ? text_.size() : nl + 1;
        std::string line = text_.substr(pos_, end - pos_);
        pos_ = end;
        if (line.empty()) ended_ = true;
        return line;
    }
    bool ended() const override { return ended_; }
    size_t reads() const { return reads_; }
    void fail_at(size_t n) { fail_at_ = n; }

    const bool* echo_flag = nullptr;  // the terminal's echo state, noted at every read
    std::vector<bool> echo_at_read;

private:
    std::string text_;
    size_t pos_ = 0;
    size_t reads_ = 0;
    size_t fail_at_ = 0;
    bool ended_ = false;
};

class FakeTerminal;

class FakeDevice final : public ConsoleDevice {
public:
    explicit FakeDevice(FakeTerminal* t) : t_(t) {}
    bool write(std::string_view text) override;

private:
    FakeTerminal* t_;
};

class FakeTerminal final : public Terminal {
public:
    bool is_interactive = false;
    bool input_terminal = false;                // standard input alone is a terminal
    std::vector<std::string> hidden_questions;  // every set_hidden_question, in order
    bool has_device = true;
    int device_fail_at = 0;  // 1-based write that fails; 0 never
    bool echo_on = true;
    std::vector<std::string> device_writes;
    // How much standard output held at each device write, to check what came first.
    const std::ostringstream* out_probe = nullptr;
    std::vector<size_t> out_size_at_write;

    bool interactive() override { return is_interactive; }
    bool input_is_terminal() override { return is_interactive || input_terminal; }
    void set_hidden_question(std::string_view q) override { hidden_questions.emplace_back(q); }
    std::expected<void, std::string> set_echo(bool on) override {
        echo_on = on;
        return {};
    }
    std::unique_ptr<ConsoleDevice> open_device() override {
        if (!has_device) return nullptr;
        return std::make_unique<FakeDevice>(this);
    }
    std::string device_text() const {
        std::string s;
        for (const auto& w : device_writes) s += w;
        return s;
    }
    // The phrase of the last console display.
    std::string shown_phrase() const {
        if (device_writes.size() < 3) return "";
        std::string p = device_writes[device_writes.size() - 2];
        if (!p.empty()) p.pop_back();
        return p;
    }
};

inline bool FakeDevice::write(std::string_view text) {
    if (static_cast<int>(t_->device_writes.size()) + 1 == t_->device_fail_at) return false;
    t_->device_writes.emplace_back(text);
    t_->out_size_at_write.push_back(t_->out_probe ? t_->out_probe->str().size() : 0);
    return true;
}

class FakeEnv final : public Environment {
public:
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<std::string> get(std::string_view name) override {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
};

// One scripted session: the answers given, everything written, a terminal and environment.
struct Session {
    ScriptReader in;
    std::ostringstream out;
    std::ostringstream err;
    FakeTerminal terminal;
    FakeEnv env;
    WalletIo io{in, out, err, terminal, env};

    explicit Session(std::string answers) : in(std::move(answers)) {
        in.echo_flag = &terminal.echo_on;
        terminal.out_probe = &out;
    }
};

inline std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void write_all(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

inline size_t count_of(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t p = haystack.find(needle); p != std::string::npos;
         p = haystack.find(needle, p + needle.size())) {
        ++n;
    }
    return n;
}

// A valid standard phrase and the keys it derives, worked out independently of this code.
inline constexpr const char* PINNED_PHRASE =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
inline constexpr const char* PINNED_SIGN_PRIV =
    "bc11b8726d4b395140e0f036b4d61a40ecc80a71cb797f4b6ba66afe3a74b7f5";
inline constexpr const char* PINNED_SIGN_PUB =
    "028db50a8dffab4382bbcc5629d197efbbcb020a86b5382aa53caaa073c043bf";
inline constexpr const char* PINNED_ENC_PRIV =
    "f84c08adacda9a8dd546f71e36eaac01820e3961e293e30f84184672b713dc69";
inline constexpr const char* PINNED_ENC_PUB =
    "ac83a9d58b284cfabd9c4d5a8acaef7eb895953ed8f4e7eae14f674455df9134";
inline constexpr const char* PINNED_ADDRESS =
    "52d66cc2325260a5e58db5d1be39cfd82c8aebe097c30c72f6f38f40b2e20d8c";

// Another valid phrase, for "a different wallet".
inline constexpr const char* OTHER_PHRASE = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";

// The complete record of a phrase.
inline Wallet wallet_from_phrase(const std::string& phrase) {
    Wallet w;
    auto s = derive_sign_keypair(phrase);
    auto e = derive_enc_keypair(phrase);
    EXPECT_TRUE(s && e);
    w.mnemonic = phrase;
    w.sign_priv = s->secret;
    w.sign_pub = s->pub;
    w.enc_priv = e->secret;
    w.enc_pub = e->pub;
    wallet_with_address(w);
    return w;
}

}  // namespace varnok::testing
