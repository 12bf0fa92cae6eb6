// Shared helpers of the state and pending-pool tests: a real database in a fresh folder,
// seeded balances and nonces, and every record or a digest of every column family.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "db_digest.h"
#include "params.h"
#include "pool/pool.h"
#include "storage/records.h"
#include "storage/storage.h"
#include "temp_dir.h"
#include "test_keys.h"

namespace varnok::testing {

// A database in a folder of its own, removed afterwards.
class TempStore {
public:
    Storage& operator*() { return *store_; }
    Storage* operator->() { return store_.get(); }
    Storage& get() { return *store_; }

private:
    TempDir dir_{"state_test"};
    std::unique_ptr<Storage> store_ = Storage::open(dir_.file("db"));
};

inline H256 addr_of(uint8_t b) {
    H256 h;
    h.bytes.fill(b);
    return h;
}

inline void set_balance(Storage& s, const H256& addr, Atoms v) {
    ASSERT_TRUE(s.state_put(StateKey::balance(addr), encode_balance(v)));
}

inline void set_last_nonce(Storage& s, const H256& addr, uint64_t n) {
    ASSERT_TRUE(s.state_put(StateKey::nonce(addr), encode_u64_be(n)));
}

inline void set_last_height(Storage& s, uint64_t h) {
    ASSERT_TRUE(s.put(CF_META, as_bytes(META_LAST_HEIGHT), encode_u64_be(h)));
}

// The pool's lists as stored once its writer has run.
inline void flush_pool(Storage& s) {
    (void)mempool_flush(s);
}

// Every record of every column family, read straight from the database once the pool's
// writer has run.
inline std::map<std::string, std::map<Bytes, Bytes>> dump_all(Storage& s) {
    flush_pool(s);
    std::map<std::string, std::map<Bytes, Bytes>> out;
    for (std::string_view cf : COLUMN_FAMILIES) {
        auto& records = out[std::string(cf)];
        rocksdb::Status st = for_each_record(s, cf, [&](const auto& k, const auto& v) {
            records[Bytes(k.data(), k.data() + k.size())] = Bytes(v.data(), v.data() + v.size());
        });
        EXPECT_TRUE(st.ok()) << st.ToString();
    }
    return out;
}

// One digest per family over all its records.
inline std::map<std::string, std::string> digest_all(Storage& s) {
    return family_digests(s, all_cfs());
}

}  // namespace varnok::testing
