/*
 * Checks the value that identifies the consensus rules, working from its parts to the whole. The
 * parameter record is compared at fixed offsets, the normalizer and source digest are tried on
 * small inputs, and the id format is checked against known answers before the built-in lock is
 * compared with a computed one. Expected bytes are rebuilt by local helpers, so a changed layout
 * shows up as a difference. The embedded module texts are also compared with the files on disk,
 * which needs VARNOK_SOURCE_DIR in the environment. Both mismatch handlers run as death tests,
 * because they end the process.
 */
#include "consensus_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "consensus_lock_value.h"
#include "log/log.h"
#include "params.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// The cast keeps later products in Atoms: 240 * COIN is 2.4e20, which is above the 64-bit limit of
// about 1.8e19.
constexpr Atoms COIN = static_cast<Atoms>(1000000000000000000ull);

// Writes the lowest byte first. The size is the width of the field in the record, not that of T,
// so le(1, 8) gives 01 and seven zero bytes, while a value too large for the width loses its high
// bytes silently.
template <class T>
Bytes le(T v, size_t size) {
    Bytes b;
    for (size_t i = 0; i < size; ++i) {
        b.push_back(static_cast<uint8_t>(v & 0xff));
        v >>= 8;
    }
    return b;
}

// Adds neither a length prefix nor a terminator, matching the way strings sit back to back in the
// record.
Bytes text_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparison needs. A
// file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A text without the searched part records a failure and comes back unchanged. ADD_FAILURE is used
// because the fatal assertions cannot be used in a function that returns a value.
std::string replace_first(std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    if (at == std::string::npos)
        ADD_FAILURE() << "fixture text lacks: " << from;
    else
        text.replace(at, from.size(), to);
    return text;
}

// The search resumes behind the inserted text. Otherwise replacing one newline by two would find
// its own output again and never finish. An empty search text must not be passed, for it matches
// at each position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ConsensusParams, RecordLayout) {
    const Bytes rec = consensus_params_bytes();
    ASSERT_EQ(rec.size(), CONSENSUS_PARAMS_LEN);
    // The literal holds the size even if the constant and the record change together: 351 bytes of
    // fields plus 1011 samples of 24 bytes (24264) make 24615.
    ASSERT_EQ(rec.size(), 24615u);
    struct Field {
        size_t offset;
        Bytes bytes;
        const char* name;
    };
    // Fields follow each other without padding, so an offset is the previous offset plus the
    // previous length. The 29-byte domain puts the hash at 29, and its 64 hex characters put
    // GENESIS_TIME at 93. Inserting or resizing a field moves what comes after it, including the
    // samples at 351.
    const Field fields[] = {
        {0, text_bytes("VARNOK|LOCK|PARAMS|V2|MAINNET"), "domain"},
        {29, text_bytes(GENESIS_HEADER_HASH_HEX), "GENESIS_HEADER_HASH_HEX"},
        {93, le(GENESIS_TIME, 8), "GENESIS_TIME"},
        {101, le(VERSION_TOP_MASK, 4), "VERSION_TOP_MASK"},
        {105, le(VERSION_TOP_BITS, 4), "VERSION_TOP_BITS"},
        {109, le(BASE_VERSION, 4), "BASE_VERSION"},
        {113, le(HEADER_ENCODED_LEN, 8), "HEADER_ENCODED_LEN"},
        {121, {0x4B, 0x52, 0x4E, 0x56}, "NETWORK_ID"},
        {125, le(BLOCK_TARGET_SECS, 8), "BLOCK_TARGET_SECS"},
        {133, le(RETARGET_INTERVAL, 8), "RETARGET_INTERVAL"},
        {141, le(MTP_WINDOW, 8), "MTP_WINDOW"},
        {149, le(RETARGET_STRICT_STEP_MIN_NUM, 8), "RETARGET_STRICT_STEP_MIN_NUM"},
        {157, le(RETARGET_STRICT_STEP_MIN_DEN, 8), "RETARGET_STRICT_STEP_MIN_DEN"},
        {165, le(RETARGET_STRICT_STEP_MAX_NUM, 8), "RETARGET_STRICT_STEP_MAX_NUM"},
        {173, le(RETARGET_STRICT_STEP_MAX_DEN, 8), "RETARGET_STRICT_STEP_MAX_DEN"},
        {181, le(static_cast<uint64_t>(MAX_FUTURE_DRIFT_SECS), 8), "MAX_FUTURE_DRIFT_SECS"},
        {189, le(COINBASE_MATURITY, 8), "COINBASE_MATURITY"},
        {197, le(MAX_BLOCK_TOTAL_BYTES, 8), "MAX_BLOCK_TOTAL_BYTES"},
        {205, le(MAX_TX_BYTES, 8), "MAX_TX_BYTES"},
        {213, le(MAX_MSG_BYTES, 8), "MAX_MSG_BYTES"},
        {221, le(MAX_PRIVMSG_BYTES, 8), "MAX_PRIVMSG_BYTES"},
        {229, le(MAX_SUM_TX_BYTES, 8), "MAX_SUM_TX_BYTES"},
        {237, le(MAX_SUM_MSG_BYTES, 8), "MAX_SUM_MSG_BYTES"},
        {245, le(MAX_SUM_PRIVMSG_BYTES, 8), "MAX_SUM_PRIVMSG_BYTES"},
        {253, le(CHANNEL_NAME_MAX, 8), "CHANNEL_NAME_MAX"},
        {261, text_bytes("VARNOK|TX|V2"), "DOMAIN_TX_V2"},
        {273, text_bytes("VARNOK|PUBMSG|V2"), "DOMAIN_PUBMSG_V2"},
        {289, text_bytes("VARNOK|PRIVMSG|V2"), "DOMAIN_PRIVMSG_V2"},
        {306, text_bytes("VARNOK|TX|V1"), "DOMAIN_TX_V1"},
        {318, text_bytes("VARNOK|PUBMSG|V1"), "DOMAIN_PUBMSG_V1"},
        {334, text_bytes("VARNOK|PRIVMSG|V1"), "DOMAIN_PRIVMSG_V1"},
        // Emission samples: height u64 then reward u128, 24 bytes each.
        {351, Bytes(24, 0), "sample 0: height 0, reward 0"},
        {375, le(uint64_t{1}, 8), "sample 1 height"},
        {383, le(240 * COIN, 16), "sample 1 reward"},
        {351 + 1010 * 24, le(uint64_t{9990000}, 8), "last sample height"},
        {351 + 1010 * 24 + 8, le(COIN, 16), "last sample reward"},
    };
    for (const Field& f : fields) {
        // Has to stop the test, since the slice below would otherwise run past the end of the
        // record.
        ASSERT_LE(f.offset + f.bytes.size(), rec.size()) << f.name;
        EXPECT_EQ(Bytes(rec.begin() + f.offset, rec.begin() + f.offset + f.bytes.size()), f.bytes)
            << f.name << " at " << f.offset;
    }
}

TEST(ConsensusParams, EmissionSamples) {
    const std::vector<uint64_t> heights = emission_sample_heights();
    // Nine heights up to 9999, the 999 multiples of 10000 up to 9990000 and the three around 52560
    // add up to 1011.
    ASSERT_EQ(heights.size(), 1011u);
    EXPECT_TRUE(std::is_sorted(heights.begin(), heights.end()));
    // Equal neighbours are the only form duplicates can take in a sorted list, so together with
    // the check above this means strictly rising heights.
    EXPECT_EQ(std::adjacent_find(heights.begin(), heights.end()), heights.end());
    EXPECT_EQ(std::vector<uint64_t>(heights.begin(), heights.begin() + 12),
              (std::vector<uint64_t>{0, 1, 9, 10, 99, 100, 999, 1000, 9999, 10000, 20000, 30000}));
    EXPECT_EQ(heights.back(), 9990000u);

    // Rewards in the record at phase edges.
    const Bytes rec = consensus_params_bytes();
    // Height 52560 still pays 240 coins and 52561 is the first to pay 120, so a boundary moved by
    // one block fails here.
    const struct {
        uint64_t height;
        Atoms reward;
    } expected[] = {{52559, 240 * COIN},
                    {52560, 240 * COIN},
                    {52561, 120 * COIN},
                    {1520000, 2 * COIN},
                    {1530000, COIN}};
    for (const auto& e : expected) {
        auto it = std::find(heights.begin(), heights.end(), e.height);
        ASSERT_NE(it, heights.end()) << e.height;
        // The position in the height list is also the position in the record: 30000 has index 11,
        // so its sample starts at 351 + 264 = 615. The reward follows the 8 height bytes.
        const size_t at = 351 + 24 * static_cast<size_t>(it - heights.begin());
        EXPECT_EQ(Bytes(rec.begin() + at, rec.begin() + at + 8), le(e.height, 8));
        EXPECT_EQ(Bytes(rec.begin() + at + 8, rec.begin() + at + 24), le(e.reward, 16))
            << "height " << e.height;
    }
}

TEST(Normalize, Rules) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A run of white space or comments shrinks to one blank, and that blank stays only between two
    // word characters. This is why the blanks around = vanish while those between keywords remain.
    const Case cases[] = {
        {"x = 1 ;", "x=1;"},
        {"inline   constexpr\t\tuint64_t \n X", "inline constexpr uint64_t X"},
        {"a\r\n\r\nb", "a b"},
        {"a / b", "a/b"},
        // A comment between two words leaves one blank; next to punctuation, none.
        {"int/* c */x", "int x"},
        {"int// c\nx", "int x"},
        {"x;// c\n  y", "x;y"},
        {"f( /* c */ )", "f()"},
        // Block comments nest; "/*/" opens without closing.
        {"a /* outer /* inner */ still comment */ b", "a b"},
        {"/*/ x */y", "y"},
        {"a /** b **/ c", "a c"},
        {"a /* x */ */ b", "a*/b"},
        // Strings and character literals are copied whole, escapes included.
        {"s = \"a \\\" // b\" ; t", "s=\"a \\\" // b\";t"},
        {"\"a\"  b", "\"a\"b"},
        {"c = '\\'' ; d", "c='\\'';d"},
        {"a 'b' c", "a'b'c"},
        // Raw strings: r or br, hash marks, no escapes, no blank before the opener.
        {"x = r#\"a \" b\"# ;", "x=r#\"a \" b\"#;"},
        {"r\"a \\\" b\"", "r\"a \\\"b\""},
        {"br##\"x\"#\"##  y", "br##\"x\"#\"##y"},
        {"word r\"x\"", "wordr\"x\""},
        {"for  \"x\"", "for\"x\""},
        // Unicode word characters and white space.
        {"\u03b1  \u03b2", "\u03b1 \u03b2"},
        {"a\u00a0\u3000b", "a b"},
        {"x \u00f7 y", "x\u00f7y"},
        {"1 \u0661", "1 \u0661"},
        // The text may end in any state.
        {"a /* open", "a"},
        {"s = \"open", "s=\"open"},
        {"a // end", "a"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(normalize_source_text(c.in), c.out) << "input: " << c.in;
    }
}

// Edits of a real module text: layout and comments do not count, code does.
TEST(Normalize, ModuleEdits) {
    const std::string original(CONSENSUS_SOURCES[0].text);
    // The edits below search for fixed pieces of this module, so the test stops early if the first
    // entry holds some other text.
    ASSERT_THAT(original, ::testing::HasSubstr("inline constexpr uint32_t VERSION_TOP_MASK"));
    const std::string base = normalize_source_text(original);
    // The flag same tells whether the edit must leave the normalized text untouched. The text is
    // passed by value, so each edit starts from the original and not from the result of the one
    // before.
    struct Edit {
        const char* name;
        std::function<std::string(std::string)> apply;
        bool same;
    };
    const Edit edits[] = {
        {"new line comment", [](std::string t) { return "// a note\n" + t; }, true},
        {"nested block comment",
         [](std::string t) {
             return replace_first(t, "inline constexpr", "inline /* a /* b */ c */ constexpr");
         },
         true},
        {"comment text changed",
         [](std::string t) { return replace_first(t, "// ", "//  Changed wording: "); }, true},
        {"blank lines", [](std::string t) { return replace_all(t, "\n", "\n\n"); }, true},
        {"re-indented", [](std::string t) { return replace_all(t, "    ", "\t  "); }, true},
        {"crlf", [](std::string t) { return replace_all(t, "\n", "\r\n"); }, true},
        {"blanks around =", [](std::string t) { return replace_all(t, " = ", "="); }, true},
        {"identifier renamed",
         [](std::string t) { return replace_first(t, "VERSION_TOP_MASK", "VERSION_TOP_MASQ"); },
         false},
        {"string literal changed",
         [](std::string t) { return replace_first(t, "\"VARNOK|TX|V2\"", "\"VARNOK|TX|V3\""); },
         false},
        {"blank inside a string literal",
         [](std::string t) { return replace_first(t, "\"VARNOK|TX|V2\"", "\"VARNOK| TX|V2\""); },
         false},
        {"two words joined",
         [](std::string t) { return replace_first(t, "inline constexpr", "inlineconstexpr"); },
         false},
        {"number changed", [](std::string t) { return replace_first(t, "= 600;", "= 601;"); },
         false},
    };
    for (const Edit& e : edits) {
        const std::string edited = e.apply(original);
        // An edit that changed nothing would let the cases marked same pass without testing
        // anything.
        ASSERT_NE(edited, original) << e.name;
        const std::string norm = normalize_source_text(edited);
        if (e.same) {
            EXPECT_EQ(norm, base) << e.name;
        } else {
            EXPECT_NE(norm, base) << e.name;
            // Both sides carry the same file name, leaving the text as the sole difference that
            // can reach the digest.
            const ConsensusSource a[] = {{"node/src/params", original}};
            const ConsensusSource b[] = {{"node/src/params", edited}};
            EXPECT_NE(consensus_code_digest(a), consensus_code_digest(b)) << e.name;
        }
    }
}

// The name and the two markers frame each text, so an empty module still contributes to the hash.
// Texts are normalized first: the double blank, the blank before the semicolon and the comment of
// the first source are gone from the hashed stream.
TEST(ConsensusCode, StreamFraming) {
    // SHA-256 of "VARNOK|LOCK|CODE|V2|MAINNET" "node/src/a\n--8<--\nint x;\n==>EOF\n"
    // "node/src/b\n--8<--\n\n==>EOF\n".
    const ConsensusSource sources[] = {{"node/src/a", "int  x ; // c\n"}, {"node/src/b", ""}};
    EXPECT_EQ(h256_to_hex(consensus_code_digest(sources)),
              "20993105514aa5e0fbda0b3a68cb3aee82bf102aa47771bcc351b629c887335a");
    // The order of the modules is part of the digest, so reordering the source list changes the
    // lock id.
    const ConsensusSource swapped[] = {sources[1], sources[0]};
    EXPECT_NE(consensus_code_digest(swapped), consensus_code_digest(sources));
}

TEST(ConsensusCode, EmbeddedModulesMatchTheSourceTree) {
    const char* root_env = std::getenv("VARNOK_SOURCE_DIR");
    // Stops before a null pointer can reach the fs::path constructor.
    ASSERT_NE(root_env, nullptr) << "VARNOK_SOURCE_DIR is not set";
    const fs::path src = fs::path(root_env) / "node" / "src";
    // Must list the modules in the order of CONSENSUS_SOURCES, because the loop pairs the two by
    // index.
    const char* modules[] = {"params", "emission", "pow", "chain",     "timedata", "state", "block",
                             "tx",     "merkle",   "sig", "canonical", "wire",     "types"};
    ASSERT_EQ(std::size(modules), CONSENSUS_SOURCES.size());
    for (size_t i = 0; i < std::size(modules); ++i) {
        const std::string m = modules[i];
        EXPECT_EQ(CONSENSUS_SOURCES[i].file_name, "node/src/" + m);
        std::string expected;
        // Headers come before implementation files, and each group is sorted by itself before it
        // is appended.
        for (const char* ext : {".h", ".cpp"}) {
            std::vector<std::string> files;
            if (fs::exists(src / (m + ext))) files.push_back(m + ext);
            // A module may be a pair of files, a folder, or both. Files in the folder are
            // collected at any depth.
            if (fs::is_directory(src / m)) {
                for (const auto& e : fs::recursive_directory_iterator(src / m)) {
                    if (e.is_regular_file() && e.path().extension() == ext) {
                        files.push_back(fs::relative(e.path(), src).string());
                    }
                }
            }
            // Directory iteration has no defined order, so sorting is what makes the joined text
            // repeatable. For the same module name, a file such as state.h comes before the
            // contents of state/ because a dot sorts before a slash.
            std::sort(files.begin(), files.end());
            for (const std::string& f : files) expected += read_file(src / f);
        }
        // Comparing inside EXPECT_TRUE keeps whole module texts out of the failure output, which
        // gives the two sizes instead.
        EXPECT_TRUE(CONSENSUS_SOURCES[i].text == expected)
            << "embedded text of " << m << " differs from the source tree ("
            << CONSENSUS_SOURCES[i].text.size() << " vs " << expected.size() << " bytes)";
    }
    // Files that are not found add nothing to the expected text, so an empty embedded text would
    // match them. This check rules that out for the first module.
    EXPECT_FALSE(CONSENSUS_SOURCES[0].text.empty());
}

TEST(ConsensusLockId, Format) {
    const H256 digest =
        *h256_from_hex("20993105514aa5e0fbda0b3a68cb3aee82bf102aa47771bcc351b629c887335a");
    // Adler-32 known answers: "Wikipedia" and the empty record.
    EXPECT_EQ(format_consensus_lock_id(as_bytes("Wikipedia"), digest),
              "v2-11e60398-20993105514aa5e0fbda0b3a68cb3aee82bf102aa47771bcc351b629c887335a");
    // Adler-32 starts from 1, so no input gives 1, padded to eight hex digits.
    EXPECT_EQ(format_consensus_lock_id(ByteView(), H256::zero()),
              "v2-00000001-0000000000000000000000000000000000000000000000000000000000000000");
    const std::string id = consensus_lock_id();
    EXPECT_EQ(id.size(), CONSENSUS_LOCK_ID_LEN);
    EXPECT_TRUE(std::regex_match(id, std::regex("v2-[0-9a-f]{8}-[0-9a-f]{64}"))) << id;
    // The prefix deps1- takes 6 characters and the hash 64.
    EXPECT_EQ(CONSENSUS_DEPS_ID.size(), 70u);
    EXPECT_TRUE(std::regex_match(std::string(CONSENSUS_DEPS_ID), std::regex("deps1-[0-9a-f]{64}")));
}

TEST(ConsensusLockId, BuiltInValueIsCurrent) {
#ifdef VARNOK_IGNORE_CONSENSUS_LOCK
    // Skipping returns from the test, so the comparison and both checks below are not run in such
    // a build.
    GTEST_SKIP() << "built with ignore_consensus_lock";
#endif
    EXPECT_EQ(consensus_lock_id(), MAINNET_CONSENSUS_LOCK)
        << "the consensus sources or parameters changed: run make update-consensus-lock";
    // No result is examined: the test passes when both calls return.
    assert_frozen_mainnet();
    check_consensus_lock_for_chain_open();
}

// EXPECT_DEATH takes a regular expression, so the messages need their brackets, dots and plus
// signs escaped to match literally. For example, (e.g., becomes \(e\.g\., here.
std::string regex_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

TEST(ConsensusLockDeathTest, MismatchEndsTheProcess) {
    // The two ids differ in the last digit alone, so a comparison that stopped short of the full
    // length would not notice.
    const std::string a =
        "v2-0badc0de-1111111111111111111111111111111111111111111111111111111111111111";
    const std::string b =
        "v2-0badc0de-1111111111111111111111111111111111111111111111111111111111111112";
    // Equal values pass only when they have the length of a lock id.
    require_frozen_lock(a, a);
    require_chain_open_lock(a, a);

    // Written with the line breaks of the message itself. fatal_console_line turns it into the
    // form that appears on the console, where a blank stands in place of a line break.
    const std::string startup =
        "consensus FREEZE mismatch.\n expected: " + a + "\n computed: " + b +
        "\nIf you intentionally changed consensus code (e.g., src/state), update "
        "MAINNET_CONSENSUS_LOCK and redeploy.\n"
        "For local development only, build with -Dignore_consensus_lock=ON to skip this check.";
    // The anchors leave no room for other text before or after the message on the error stream.
    EXPECT_DEATH(require_frozen_lock(a, b), "^" + regex_escape(fatal_console_line(startup)) + "$");

    const std::string chain =
        "Consensus FREEZE mismatch!\n  expected: " + a + "\n  computed: " + b +
        "\nConsensus params/sources have changed (or MAINNET_CONSENSUS_LOCK was not updated).\n"
        "Such a node must not connect to mainnet.";
    EXPECT_DEATH(require_chain_open_lock(a, b),
                 "^" + regex_escape(fatal_console_line(chain)) + "$");

    // The values are equal, so it is the length that ends the process. The words after the value
    // show which of the two messages was printed.
    EXPECT_DEATH(require_frozen_lock("v2-short", "v2-short"), "computed: v2-short If you");
    EXPECT_DEATH(require_chain_open_lock("v2-short", "v2-short"),
                 "computed: v2-short Consensus params");
}

}  // namespace
}  // namespace varnok
