// Secrets left in released heap memory. This program replaces the global operator new and
// delete: while a scan is armed, every block handed back is searched for the wallet's secrets
// (the phrase, the private keys as hexadecimal text and as bytes, and fragments of each)
// before it is released. Blocks that C libraries free themselves are not seen.
#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "wallet/wallet.h"
#include "wallet_test_util.h"

namespace {

constexpr size_t MAX_NEEDLES = 16;
struct Needle {
    std::array<char, 96> bytes{};
    size_t size = 0;
};
std::array<Needle, MAX_NEEDLES> g_needles;
size_t g_needle_count = 0;
std::atomic<bool> g_armed{false};
std::array<std::atomic<int>, MAX_NEEDLES> g_hits{};

void scan_released(void* p) {
    if (!p || !g_armed.load(std::memory_order_relaxed)) return;
    size_t n = ::malloc_usable_size(p);
    for (size_t i = 0; i < g_needle_count; ++i) {
        if (::memmem(p, n, g_needles[i].bytes.data(), g_needles[i].size)) ++g_hits[i];
    }
}

void* allocate(size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t n) {
    return allocate(n);
}
void* operator new[](size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    scan_released(p);
    std::free(p);
}
void operator delete[](void* p) noexcept {
    scan_released(p);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    scan_released(p);
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    scan_released(p);
    std::free(p);
}

namespace varnok {
namespace {

using namespace varnok::testing;

const std::string GOOD = "Good Pass 1";

// Arms the scan for the pinned wallet's secrets; the names of the secrets found in released
// blocks while armed.
class ReleasedSecrets {
public:
    ReleasedSecrets() {
        const Wallet w = wallet_from_phrase(PINNED_PHRASE);
        add("phrase", PINNED_PHRASE);
        add("phrase fragment", std::string(PINNED_PHRASE).substr(13, 20));
        add("sign_priv hex", PINNED_SIGN_PRIV);
        add("sign_priv hex fragment", std::string(PINNED_SIGN_PRIV).substr(20, 20));
        add("enc_priv hex", PINNED_ENC_PRIV);
        add("enc_priv hex fragment", std::string(PINNED_ENC_PRIV).substr(20, 20));
        add("sign_priv bytes", std::string(w.sign_priv.begin(), w.sign_priv.end()));
        add("enc_priv bytes", std::string(w.enc_priv.begin(), w.enc_priv.end()));
        for (auto& h : g_hits) h = 0;
        g_armed = true;
    }
    ~ReleasedSecrets() { g_armed = false; }

    std::vector<std::string> found() {
        g_armed = false;
        std::vector<std::string> out;
        for (size_t i = 0; i < g_needle_count; ++i) {
            if (g_hits[i] > 0) out.push_back(names_[i] + " in " + std::to_string(g_hits[i]));
        }
        return out;
    }

private:
    void add(const std::string& name, const std::string& secret) {
        Needle& n = g_needles[g_needle_count++];
        std::memcpy(n.bytes.data(), secret.data(), secret.size());
        n.size = secret.size();
        names_.push_back(name);
    }
    std::vector<std::string> names_;
};

TEST(ReleasedHeap, ConvertingAPlainFileLeavesNoSecret) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    write_all(path, wallet_to_json(wallet_from_phrase(PINNED_PHRASE)).value());
    g_needle_count = 0;
    Session s(GOOD + "\n" + GOOD + "\n");
    std::vector<std::string> found;
    {
        ReleasedSecrets scan;
        {
            auto w = load_or_create_wallet(s.io, path);
            ASSERT_TRUE(w) << w.error();
        }
        found = scan.found();
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

TEST(ReleasedHeap, UnlockingLeavesNoSecret) {
    TempDir dir;
    std::string path = dir.file("wallet.json");
    const Wallet running = wallet_from_phrase(PINNED_PHRASE);
    ASSERT_TRUE(save_wallet_encrypted(path, running, GOOD));
    g_needle_count = 0;
    Session s(GOOD + "\n");
    std::vector<std::string> found;
    {
        ReleasedSecrets scan;
        {
            auto w = load_or_create_wallet(s.io, path);
            ASSERT_TRUE(w) << w.error();
            auto copy = unlock_wallet_file(*w, path, GOOD);
            ASSERT_TRUE(copy) << copy.error();
        }
        found = scan.found();
    }
    EXPECT_EQ(found, std::vector<std::string>{});
}

}  // namespace
}  // namespace varnok
