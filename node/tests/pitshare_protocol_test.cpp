// The pitshare lines: the client's bytes, the strict decoding of server lines with its error
// texts, the hex form of 32-byte fields, the extra field and the preimage of a job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>

#include "crypto.h"
#include "log/escape.h"
#include "pitshare_client/protocol.h"
#include "util/console_print.h"

using namespace varnok;

// Heap bytes in use and their peak, for the memory a decoded line costs.
namespace {
// Both are constant-initialised, so they are ready even for allocations made by static
// constructors. They are atomic because the replaced operators below serve every thread of the
// program.
std::atomic<size_t> g_live{0}, g_peak{0};
constexpr size_t HEAD = 16;  // keeps the block's size in front of it, alignment kept

// The size goes into the first bytes of the block and the caller gets the address HEAD bytes
// further on: a request for 100 bytes takes 116 from malloc and returns b + 16. Only the requested
// 100 are counted.
void* counted_alloc(size_t n) {
    auto* b = static_cast<unsigned char*>(std::malloc(n + HEAD));
    if (!b) throw std::bad_alloc();
    *reinterpret_cast<size_t*>(b) = n;
    // fetch_add returns the total before the addition, so n is added once more to get this
    // thread's new total.
    const size_t live = g_live.fetch_add(n) + n;
    size_t peak = g_peak.load();
    // A failed exchange reloads peak with the current value, so the loop ends either when this
    // total is stored or when another thread has stored one at least as high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return b + HEAD;
}
// Deleting null is legal and there is no size in front of it, so it must return before the step
// back by HEAD. The size has to be read before the block is freed.
void counted_free(void* p) noexcept {
    if (!p) return;
    auto* b = static_cast<unsigned char*>(p) - HEAD;
    g_live.fetch_sub(*reinterpret_cast<size_t*>(b));
    std::free(b);
}
}  // namespace

// Replacing the global operators makes strings, vectors and the decoder's own nodes count without
// any change to them. All the forms must go through the same pair, since a block from
// counted_alloc cannot be handed to plain free.
void* operator new(size_t n) {
    return counted_alloc(n);
}
void* operator new[](size_t n) {
    return counted_alloc(n);
}
void operator delete(void* p) noexcept {
    counted_free(p);
}
void operator delete[](void* p) noexcept {
    counted_free(p);
}
// The sized forms ignore the size they are given, because the one stored in front of the block is
// the one that was counted.
void operator delete(void* p, size_t) noexcept {
    counted_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    counted_free(p);
}

namespace {

std::string hex_of(uint8_t b, size_t n = 32) {
    return to_hex(Bytes(n, b));
}

// The tail lands after the last field and before the closing brace, so it must begin with a comma.
// It can only add keys: naming a field that is already there yields a duplicate, which one of the
// decoding cases relies on.
std::string job_json(const std::string& overrides_tail = "") {
    return R"({"job_id":"j1","version":7,"height":42,"prev_hash_be_hex":")" + hex_of(0x11) +
           R"(","timestamp":1754600000,"target_be_hex":")" + hex_of(0x22) +
           R"(","extra_ascii32":"abcdefghijklmnopqrstuvwxyz012345","miner_addr_hex32":")" +
           hex_of(0x33) + R"(","merkle_tx_be_hex":")" + hex_of(0x44) +
           R"(","merkle_pub_be_hex":")" + hex_of(0x55) + R"(","merkle_priv_be_hex":")" +
           hex_of(0x66) + "\"" + overrides_tail + "}";
}

std::string repeat_text(const std::string& piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

std::string job_line(const std::string& tail = "") {
    return R"({"op":"job","job":)" + job_json(tail) + "}";
}

}  // namespace

TEST(PitshareLines, ClientLinesAreByteExact) {
    EXPECT_EQ(encode_hello("ab"),
              "{\"account\":\"ab\",\"agent\":\"varnok-miner/0.3-setdiff\",\"op\":\"hello\"}\n");
    // The line feed in the account has to leave as the two characters \n, since a raw one would
    // end the protocol line in the middle of the object.
    EXPECT_EQ(encode_hello("a\"b\\\n"),
              "{\"account\":\"a\\\"b\\\\\\n\",\"agent\":\"varnok-miner/0.3-setdiff\",\"op\":"
              "\"hello\"}\n");
    // This is the largest 64-bit value. A detour through a double would round it to
    // 18446744073709551616, so the nonce has to be printed as an integer.
    EXPECT_EQ(encode_submit(18446744073709551615ull),
              "{\"nonce\":18446744073709551615,\"op\":\"submit\"}\n");
    EXPECT_EQ(encode_submit(0), "{\"nonce\":0,\"op\":\"submit\"}\n");
    EXPECT_EQ(encode_telemetry(0.0), "{\"hashrate_hs\":0.0,\"op\":\"telemetry\"}\n");
    EXPECT_EQ(encode_telemetry(1523.75), "{\"hashrate_hs\":1523.75,\"op\":\"telemetry\"}\n");
    EXPECT_EQ(encode_telemetry(3.0), "{\"hashrate_hs\":3.0,\"op\":\"telemetry\"}\n");
    EXPECT_EQ(encode_telemetry(1e21), "{\"hashrate_hs\":1e21,\"op\":\"telemetry\"}\n");
    // Whole powers of ten, where the exponent form is the shorter one.
    EXPECT_EQ(encode_telemetry(100000.0), "{\"hashrate_hs\":1e5,\"op\":\"telemetry\"}\n");
    EXPECT_EQ(encode_telemetry(2e-7), "{\"hashrate_hs\":2e-7,\"op\":\"telemetry\"}\n");
}

// Success has two layers: the outer result says whether the line was valid, the optional inside it
// whether there was a message at all. Cases with an empty error text need both.
TEST(PitshareLines, ServerLinesDecodeOrFailWithTheirTexts) {
    struct Case {
        std::string line;
        std::string error;  // empty: decodes; the text must occur in the error
    };
    // The columns count from 1: in {"x":1} the closing brace is column 7, and in the line with two
    // objects the second one opens at column 15, after 13 bytes and a space. Unknown keys are
    // skipped, but a repeated known key is an error.
    const std::vector<Case> cases = {
        {R"({"op":"pong"})", ""},
        {R"({"x":1,"op":"pong"})", ""},
        {R"({"x":1})", "missing field `op` at line 1 column 7; line={\"x\":1}"},
        {R"({"op":"ping"})",
         "unknown variant `ping`, expected one of `welcome`, `job`, "
         "`setdifficulty`, `pong`, `accepted`, `error`"},
        {R"({"op":"pong","op":"pong"})", "duplicate field `op`"},
        {R"({"op":"welcome"})", "missing field `session`"},
        {R"({"op":"welcome","session":7})", "invalid type: integer `7`, expected a string"},
        {R"({"op":"error","code":5,"message":"x"})", "invalid type: integer `5`"},
        {R"({"op":"error","code":"E","message":"x"})", ""},
        {R"({"kind":"share","op":"accepted"})", ""},
        {R"({"op":"accepted","kind":"share","credit_diff1":null,"round_id":null})", ""},
        {R"({"op":"accepted","kind":"share","credit_diff1":"3"})", "expected f64"},
        {R"({"op":"setdifficulty","job_id":"j","share_target_be_hex":"00"})",
         "missing field `share_diff`"},
        {R"({"op":"setdifficulty","job_id":"j","share_target_be_hex":"00","share_diff":2})", ""},
        {R"({"op":"job","job":5})", "invalid type: integer `5`, expected struct Job"},
        {R"({"op":7})", "expected variant identifier"},
        {R"("pong")", "expected internally tagged enum ServerMsg"},
        {R"({"op":"pong"} {"op":"pong"})", "trailing characters at line 1 column 15"},
        {R"({"op":"pong")", "EOF while parsing an object"},
        {job_line(), ""},
        {job_line(R"(,"share_target_be_hex":null,"share_diff":null)"), ""},
        {R"({"op":"job","job":{"job_id":"j1"}})", "missing field `version`"},
        {job_line(R"(,"job_id":"again")"), "duplicate field `job_id`"},
        {std::string(200, '['), "recursion limit exceeded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        auto r = decode_server_line(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_TRUE(r->has_value());
        } else {
            ASSERT_FALSE(r);
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // session puts its own words in front of this text.
            EXPECT_EQ(r.error().rfind("bad server frame: ", 0), 0u) << r.error();
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
        }
    }
}

// A number too small for a double is zero; one too large is still refused.
TEST(PitshareLines, UnderflowIsZero) {
    // The exponent alone does not decide: 0.00001e-320 is 1e-325, under the smallest double, and
    // 0.001e312 below is 1e309, over the largest. The last entry of each list has an exponent that
    // does not itself fit an integer.
    for (const char* tiny : {"1e-400", "-1e-400", "0.00001e-320", "123.4e-999999999999999999999"}) {
        SCOPED_TRACE(tiny);
        auto r = decode_server_line(
            std::string(R"({"op":"accepted","kind":"share","credit_diff1":)") + tiny + "}");
        ASSERT_TRUE(r) << r.error();
        // Negative zero compares equal to 0.0, so the entry -1e-400 passes whichever sign the
        // decoder keeps.
        EXPECT_EQ(std::get<MsgAccepted>(**r).credit_diff1, 0.0);
        // The same number inside an unknown field has to parse too, though its value is not used.
        EXPECT_TRUE(decode_server_line(std::string(R"({"op":"pong","x":[)") + tiny + "]}"));
    }
    for (const char* huge : {"1e400", "-1e400", "0.001e312", "1e999999999999999999999"}) {
        SCOPED_TRACE(huge);
        auto r = decode_server_line(
            std::string(R"({"op":"accepted","kind":"share","credit_diff1":)") + huge + "}");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("number out of range"), std::string::npos) << r.error();
    }
}

// However a line of about a megabyte is shaped, decoding it costs at most about 16 times its
// size (arrays, many keys, strings, deep nesting, one long string that is kept).
TEST(PitshareLines, DecodedLineMemoryIsBounded) {
    auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        out.reserve(piece.size() * n);
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    std::string many_keys;
    for (size_t i = 0; many_keys.size() < 1000000; ++i)
        many_keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    // With the enclosing object and array this is 102 levels deep, which still decodes; the 200
    // brackets of the earlier test exceed the recursion limit.
    std::string deep = std::string(100, '[') + "0" + std::string(100, ']');
    struct Case {
        const char* name;
        std::string line;
        bool decodes;
    };
    // Each line comes to about a million bytes: 526,000 times ",0" is 1,052,000, and 4,901 nested
    // pieces of 201 bytes with their commas are 990,001. The failing line breaks only at its last
    // element, so that what was built up before the error counts as well.
    const std::vector<Case> cases = {
        {"526,000 numbers", R"({"op":"pong","x":[0)" + repeat(",0", 526000) + "]}", true},
        {"many keys", R"({"op":"pong","x":{)" + many_keys + "}}", true},
        {"many keys at the top", R"({"op":"pong",)" + many_keys + "}", true},
        {"strings", R"({"op":"pong","x":["")" + repeat(R"(,"ab")", 200000) + "]}", true},
        {"nested", R"({"op":"pong","x":[)" + deep + repeat("," + deep, 4900) + "]}", true},
        {"inside a job", job_line(R"(,"pad":[)" + repeat("{},", 330000) + "0]"), true},
        {"a kept string", R"({"op":"welcome","session":")" + std::string(1000000, 's') + "\"}",
         true},
        {"an error late in the line", R"({"op":"pong","x":[0)" + repeat(",0", 526000) + ",]}",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The input line is already allocated and so is part of the base. Setting the peak back to
        // the base drops the high-water mark of the previous case.
        const size_t base = g_live.load();
        g_peak.store(base);
        {
            auto r = decode_server_line(c.line);
            // The error echoes the server line, which is about a megabyte here, so only its first
            // 200 bytes are shown.
            EXPECT_EQ(bool(r), c.decodes) << (r ? "" : r.error().substr(0, 200));
        }
        // The result is gone by now, but the peak does not fall when memory is freed, so it still
        // shows the highest point of the decoding.
        const size_t cost = g_peak.load() - base;
        EXPECT_LE(cost, 16 * c.line.size()) << cost << " bytes for " << c.line.size();
        std::cout << c.name << ": " << c.line.size() << " bytes, peak " << cost << "\n";
    }
}

TEST(PitshareLines, JobIntegerFieldsAreRangeChecked) {
    auto with = [](const std::string& key, const std::string& value) {
        std::string j = job_json();
        // The 3 stands for the two quotes and the colon around the key. The old value runs up to
        // the next comma, so this works for fields that are not the last and whose value holds no
        // comma.
        const size_t at = j.find("\"" + key + "\":") + key.size() + 3;
        const size_t end = j.find(',', at);
        return R"({"op":"job","job":)" + j.substr(0, at) + value + j.substr(end) + "}";
    };
    // 4294967296 is 2^32, one more than a 32-bit version can hold; the next line takes the largest
    // that fits. The height gets the same treatment at 64 bits.
    EXPECT_FALSE(decode_server_line(with("version", "4294967296")));
    EXPECT_TRUE(decode_server_line(with("version", "4294967295")));
    EXPECT_FALSE(decode_server_line(with("height", "-1")));
    EXPECT_TRUE(decode_server_line(with("height", "18446744073709551615")));
    EXPECT_FALSE(decode_server_line(with("timestamp", "1.5")));
    EXPECT_FALSE(decode_server_line(with("timestamp", "\"5\"")));
}

TEST(PitshareLines, BlankLinesAndLineEndsAreSkippedOrCut) {
    for (std::string blank : {"\r\n", "   ", "", "\n", " \t \r\n"}) {
        auto r = decode_server_line(blank);
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->has_value());
    }
    auto r = decode_server_line("{\"op\":\"accepted\",\"kind\":\"block\",\"credit_diff1\":3}\r\n");
    // Both layers are checked before the double dereference below: the first star opens the
    // result, the second the optional.
    ASSERT_TRUE(r && *r);
    const auto& a = std::get<MsgAccepted>(**r);
    EXPECT_EQ(a.kind, "block");
    EXPECT_EQ(a.credit_diff1, 3.0);
    EXPECT_FALSE(a.round_id);
    // Invalid UTF-8 becomes U+FFFD inside the echoed line.
    auto bad = decode_server_line("{\"op\":\"\xff\"}");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().find("unknown variant `\xEF\xBF\xBD`"), std::string::npos);
}

TEST(PitshareHex, ThirtyTwoByteFieldsInTheirAcceptedForms) {
    const std::string d64 = hex_of(0xab);
    const H256 want = H256::from_slice(Bytes(32, 0xab));
    struct Case {
        std::string text;
        std::string error;
    };
    // Length is counted in decoded bytes, so 62 digits give 31 and 66 give 33, while an odd digit
    // count fails as hex before any length is known. Of two prefixes, 0x may be followed by either
    // case, but 0X followed by 0x is refused.
    const std::vector<Case> cases = {
        {d64, ""},
        {"0x" + d64, ""},
        {"  0x" + d64 + "\t", ""},
        {"0x0X" + d64, ""},
        {"0x0x" + d64, ""},
        {"0X0x" + d64, "decode hex for target_be_hex"},
        {d64.substr(0, 62), "target_be_hex: expected 32 bytes, got 31"},
        {d64 + "ab", "target_be_hex: expected 32 bytes, got 33"},
        {d64.substr(0, 63), "decode hex for target_be_hex"},
        {d64.substr(0, 62) + "zz", "decode hex for target_be_hex"},
        {"", "target_be_hex: expected 32 bytes, got 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_be_hash_hex("target_be_hex", c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // 64 bytes: the last 32.
    auto r = parse_be_hash_hex("x", hex_of(0x01) + d64);
    ASSERT_TRUE(r);
    // So 33 bytes are refused while 64 are accepted: the leading 0x01 half is dropped and the 0xab
    // half kept.
    EXPECT_EQ(*r, want);
}

TEST(PitshareJob, ExtraFieldAndPreimage) {
    EXPECT_TRUE(valid_extra_ascii32("abcdefghijklmnopqrstuvwxyz012345"));
    // The last entry is 32 bytes long, two for the accented letter and 30 for the rest, so it is
    // refused for its characters and not for its length.
    for (const std::string& bad : std::vector<std::string>{
             std::string(31, 'a'), std::string(33, 'a'), "Abcdefghijklmnopqrstuvwxyz012345",
             "-bcdefghijklmnopqrstuvwxyz012345", "\xc3\xa9" + std::string(30, 'a')})
        EXPECT_FALSE(valid_extra_ascii32(bad)) << bad;

    auto msg = decode_server_line(job_line(R"(,"share_target_be_hex":"0x)" + hex_of(0x77) + "\""));
    ASSERT_TRUE(msg && *msg) << (msg ? "" : msg.error());
    const PoolJob job = std::get<MsgJob>(**msg).job;
    auto pre = build_pool_preimage(job);
    ASSERT_TRUE(pre) << pre.error();
    // The header is filled by hand with the values of job_json, so a change there must be repeated
    // here. The nonce keeps its default, and the preimage has to carry that same nonce for the
    // bytes to match.
    Header h;
    h.version = 7;
    h.height = 42;
    h.prev_hash = H256::from_slice(Bytes(32, 0x11));
    h.timestamp = 1754600000;
    h.target = H256::from_slice(Bytes(32, 0x22));
    const std::string extra = "abcdefghijklmnopqrstuvwxyz012345";
    std::copy(extra.begin(), extra.end(), h.extra.begin());
    h.miner = H256::from_slice(Bytes(32, 0x33));
    h.merkle_tx = H256::from_slice(Bytes(32, 0x44));
    h.merkle_pub = H256::from_slice(Bytes(32, 0x55));
    h.merkle_priv = H256::from_slice(Bytes(32, 0x66));
    EXPECT_EQ(to_hex(pre->bytes), to_hex(encode_pow_v1(h)));
    EXPECT_EQ(pre->block_target, h.target);
    EXPECT_EQ(pre->share_target, H256::from_slice(Bytes(32, 0x77)));
    EXPECT_EQ(sha256d(pre->bytes), h.hash());

    // The first bad field in the session's order ends it; a bad share target only drops it.
    PoolJob bad = job;
    // Two fields are broken, and the later one is spoiled first, so that the error can name
    // prev_hash only if the fields are checked in order.
    bad.merkle_pub_be_hex = "zz";
    bad.prev_hash_be_hex = "00";
    EXPECT_EQ(build_pool_preimage(bad).error(), "prev_hash_be_hex: expected 32 bytes, got 1");
    bad = job;
    bad.extra_ascii32 = "short";
    EXPECT_EQ(build_pool_preimage(bad).error(), "extra must be exactly 32 chars [a-z0-9]");
    bad = job;
    bad.share_target_be_hex = "nothex";
    auto dropped = build_pool_preimage(bad);
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->share_target);
}

TEST(PitshareText, NumbersAndEscapesForLogLines) {
    EXPECT_EQ(plain_number(1.0), "1");
    EXPECT_EQ(plain_number(2.5), "2.5");
    EXPECT_EQ(plain_number(0.125), "0.125");
    // Only the escape byte itself is rewritten; the harmless [31m stays readable. The backslash is
    // doubled, so an escape in the log cannot be confused with the same characters sent by the
    // pool.
    EXPECT_EQ(escape_control("job\n1\x1b[31m\\"), "job\\n1\\x1b[31m\\\\");
    EXPECT_EQ(escape_control("caf\xc3\xa9 \xc2\x85"), "caf\xc3\xa9 \\u{0085}");
}

// Pool text in a log line is escaped and cut after 1,024 bytes, its full length said; a cut
// never splits a character.
TEST(PitshareText, LongPoolTextIsCutInLogLines) {
    EXPECT_EQ(log_outside_text("a\nb"), "a\\nb");
    const std::string exact(LOG_TEXT_MAX, 'x');
    EXPECT_EQ(log_outside_text(exact), exact);
    EXPECT_EQ(log_outside_text(std::string(4000126, 'y')),
              std::string(LOG_TEXT_MAX, 'y') + "... (cut; 4000126 bytes in all)");
    // A two-byte character across the cut is left out whole.
    const std::string split = std::string(LOG_TEXT_MAX - 1, 'z') + "\xc3\xa9" + "tail";
    // The text is 1023 + 2 + 4 = 1029 bytes. The cut at 1,024 would fall between the two bytes of
    // the accented letter, so 1023 remain.
    EXPECT_EQ(log_outside_text(split),
              std::string(LOG_TEXT_MAX - 1, 'z') + "... (cut; 1029 bytes in all)");
    // Escapes count after the cut: the line holds at most 1,024 bytes of the text.
    const std::string controls(5000, '\x01');
    EXPECT_EQ(log_outside_text(controls),
              repeat_text("\\x01", LOG_TEXT_MAX) + "... (cut; 5000 bytes in all)");
}

TEST(PitshareText, FailedPrintEndsTheProcess) {
    auto to_full_device = [](std::FILE* stream) {
        // Writes to /dev/full fail with ENOSPC, error 28 on Linux. EXPECT_DEATH runs the statement
        // in a child process, so the redirected stream does not affect the later tests.
        int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, ::fileno(stream));
        print_or_die(stream, "Found block #1: 00\n");
    };
    EXPECT_DEATH(to_full_device(stdout),
                 "failed printing to stdout: No space left on device \\(os error 28\\)");
    // Here stderr itself is the full device and no message can arrive, so the empty pattern asks
    // only that the process dies.
    EXPECT_DEATH(to_full_device(stderr), "");
}
