// Shared set-up of the network tests: fresh process tables, the three peer files in a
// temporary folder and a monotonic clock that only moves when the test moves it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "log/limit.h"
#include "p2p/tables.h"
#include "temp_dir.h"

namespace varnok::testing {

class NetFixture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_net_tables_for_tests();
        ::setenv("VARNOK_PEERS_FILE", dir_.file("peers.txt").c_str(), 1);
        ::setenv("VARNOK_PEERS_NC_FILE", dir_.file("peersnc.txt").c_str(), 1);
        ::setenv("VARNOK_PEERSTRUE_FILE", dir_.file("peerstrue.bin").c_str(), 1);
        set_mono_clock([this] { return Instant(std::chrono::seconds(100000) + offset()); });
        set_unix_clock([this] { return unix_.load(); });
        reset_net_tables_for_tests();  // again, so that tables start at the fake clock
        reset_log_limits_for_tests();
    }
    void TearDown() override {
        reset_net_tables_for_tests();
        set_mono_clock(nullptr);
        set_unix_clock(nullptr);
        for (const char* v :
             {"VARNOK_PEERS_FILE", "VARNOK_PEERS_NC_FILE", "VARNOK_PEERSTRUE_FILE"}) {
            ::unsetenv(v);
        }
    }

    Instant now() const { return mono_now(); }
    void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }
    std::chrono::nanoseconds offset() const { return std::chrono::nanoseconds(offset_ns_.load()); }
    void set_unix(uint64_t secs) { unix_ = secs; }

    std::string path(const char* name) const { return dir_.file(name); }
    std::string read(const char* name) const {
        std::ifstream in(dir_.file(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write(const char* name, const std::string& text) const {
        std::ofstream(dir_.file(name), std::ios::binary) << text;
    }

    TempDir dir_{"p2p"};
    std::atomic<int64_t> offset_ns_{0};
    std::atomic<uint64_t> unix_{1700000000};
};

}  // namespace varnok::testing
