// Reading a database's column families record by record, and one digest per family, so that
// tests can tell whether an operation left the database as it was.
#pragma once

#include <rocksdb/db.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "storage/storage.h"

namespace varnok::testing {

// Calls `fn(key, value)` for every record of family `cf` in key order; the iterator's status.
inline rocksdb::Status for_each_record(
    Storage& store, std::string_view cf,
    const std::function<void(const rocksdb::Slice&, const rocksdb::Slice&)>& fn) {
    std::unique_ptr<rocksdb::Iterator> it(
        store.db()->NewIterator(rocksdb::ReadOptions(), store.cf_handle(cf)));
    for (it->SeekToFirst(); it->Valid(); it->Next()) fn(it->key(), it->value());
    return it->status();
}

inline size_t count_records(Storage& store, std::string_view cf) {
    size_t n = 0;
    for_each_record(store, cf, [&](const auto&, const auto&) { ++n; });
    return n;
}

inline std::vector<std::string_view> all_cfs() {
    return std::vector<std::string_view>(COLUMN_FAMILIES.begin(), COLUMN_FAMILIES.end());
}

// May rewrite a record's value before it is hashed, or drop the record by returning false.
using RecordFilter =
    std::function<bool(std::string_view cf, const std::string& key, std::string& value)>;

// SHA-256 over each family's records in key order, each key and value with its length in
// front; hex digest by family name.
inline std::map<std::string, std::string> family_digests(Storage& store,
                                                         const std::vector<std::string_view>& cfs,
                                                         const RecordFilter& keep = {}) {
    std::map<std::string, std::string> out;
    for (std::string_view cf : cfs) {
        Sha256 hasher;
        for_each_record(store, cf, [&](const rocksdb::Slice& key, const rocksdb::Slice& value) {
            std::string k = key.ToString(), v = value.ToString();
            if (keep && !keep(cf, k, v)) return;
            std::string kl = std::to_string(k.size()) + ":";
            std::string vl = std::to_string(v.size()) + ":";
            hasher.update(as_bytes(kl));
            hasher.update(as_bytes(k));
            hasher.update(as_bytes(vl));
            hasher.update(as_bytes(v));
        });
        out[std::string(cf)] = h256_to_hex(hasher.finish());
    }
    return out;
}

// One text for a whole digest map.
inline std::string digest_text(const std::map<std::string, std::string>& d) {
    std::string s;
    for (const auto& [k, v] : d) s += k + "=" + v + ";";
    return h256_to_hex(sha256d(as_bytes(s)));
}

}  // namespace varnok::testing
