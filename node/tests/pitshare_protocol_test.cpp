// The pitshare lines: the client's bytes, the strict decoding of server lines with its error
// texts, the hex form of 32-byte fields, the extra field and the preimage of a job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "crypto.h"
#include "miner/console_out.h"
#include "pitshare_client/protocol.h"

using namespace varnok;

namespace {

std::string hex_of(uint8_t b, size_t n = 32) {
    return to_hex(Bytes(n, b));
}

std::string job_json(const std::string& overrides_tail = "") {
    return R"({"job_id":"j1","version":7,"height":42,"prev_hash_be_hex":")" + hex_of(0x11) +
           R"(","timestamp":1754600000,"target_be_hex":")" + hex_of(0x22) +
           R"(","extra_ascii32":"abcdefghijklmnopqrstuvwxyz012345","miner_addr_hex32":")" +
           hex_of(0x33) + R"(","merkle_tx_be_hex":")" + hex_of(0x44) +
           R"(","merkle_pub_be_hex":")" + hex_of(0x55) + R"(","merkle_priv_be_hex":")" +
           hex_of(0x66) + "\"" + overrides_tail + "}";
}

std::string job_line(const std::string& tail = "") {
    return R"({"op":"job","job":)" + job_json(tail) + "}";
}

}  // namespace

TEST(PitshareLines, ClientLinesAreByteExact) {
    EXPECT_EQ(encode_hello("ab"),
              "{\"account\":\"ab\",\"agent\":\"varnok-miner/0.3-setdiff\",\"op\":\"hello\"}\n");
    EXPECT_EQ(encode_hello("a\"b\\\n"),
              "{\"account\":\"a\\\"b\\\\\\n\",\"agent\":\"varnok-miner/0.3-setdiff\",\"op\":"
              "\"hello\"}\n");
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

TEST(PitshareLines, ServerLinesDecodeOrFailWithTheirTexts) {
    struct Case {
        std::string line;
        std::string error;  // empty: decodes; the text must occur in the error
    };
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
            EXPECT_EQ(r.error().rfind("bad server frame: ", 0), 0u) << r.error();
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
            EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
        }
    }
}

TEST(PitshareLines, JobIntegerFieldsAreRangeChecked) {
    auto with = [](const std::string& key, const std::string& value) {
        std::string j = job_json();
        const size_t at = j.find("\"" + key + "\":") + key.size() + 3;
        const size_t end = j.find(',', at);
        return R"({"op":"job","job":)" + j.substr(0, at) + value + j.substr(end) + "}";
    };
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
    EXPECT_EQ(*r, want);
}

TEST(PitshareJob, ExtraFieldAndPreimage) {
    EXPECT_TRUE(valid_extra_ascii32("abcdefghijklmnopqrstuvwxyz012345"));
    for (const std::string& bad : std::vector<std::string>{
             std::string(31, 'a'), std::string(33, 'a'), "Abcdefghijklmnopqrstuvwxyz012345",
             "-bcdefghijklmnopqrstuvwxyz012345", "\xc3\xa9" + std::string(30, 'a')})
        EXPECT_FALSE(valid_extra_ascii32(bad)) << bad;

    auto msg = decode_server_line(job_line(R"(,"share_target_be_hex":"0x)" + hex_of(0x77) + "\""));
    ASSERT_TRUE(msg && *msg) << (msg ? "" : msg.error());
    const PoolJob job = std::get<MsgJob>(**msg).job;
    auto pre = build_pool_preimage(job);
    ASSERT_TRUE(pre) << pre.error();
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
    EXPECT_EQ(escape_control("job\n1\x1b[31m\\"), "job\\n1\\x1b[31m\\\\");
    EXPECT_EQ(escape_control("caf\xc3\xa9 \xc2\x85"), "caf\xc3\xa9 \\u{0085}");
}

TEST(PitshareText, FailedPrintEndsTheProcess) {
    auto to_full_device = [](std::FILE* stream) {
        int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, ::fileno(stream));
        print_or_die(stream, "Found block #1: 00\n");
    };
    EXPECT_DEATH(to_full_device(stdout),
                 "failed printing to stdout: No space left on device \\(os error 28\\)");
    EXPECT_DEATH(to_full_device(stderr), "");
}
