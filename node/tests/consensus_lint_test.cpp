// The consensus modules are hashed by a normaliser that nests block comments, reads every
// single quote as a character literal opener and knows no C++ raw strings. C++ does none of
// these, so a comment opener inside a comment, a digit separator or a raw string (whose quotes
// end the normaliser's string early) would let the two disagree about what is code. The files
// of a folder module are joined with nothing in between, so a file that does not end with a
// line feed could pull the next file's first line into its last comment. This lint keeps all
// of these out of the consensus modules' files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "consensus_lock.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;

// A character-level state machine walks C++ text and records each forbidden construct as a line
// number and a message. A thin wrapper adds the check on the end of the file, and two table tests
// pin both down on short strings. The last test gathers the files of the modules in
// CONSENSUS_SOURCES and turns every issue found into a failure with path and line. It finds the
// source tree through an environment variable, which must be set for it to pass.
struct LintIssue {
    size_t line;
    std::string what;
    friend bool operator==(const LintIssue&, const LintIssue&) = default;
};

// Lets the test framework print issues readably when a comparison fails. It has to live in the
// namespace of LintIssue to be found.
std::ostream& operator<<(std::ostream& os, const LintIssue& i) {
    return os << "line " << i.line << ": " << i.what;
}

const char* const OPENER_IN_LINE_COMMENT = "comment opener inside a line comment";
const char* const OPENER_IN_BLOCK_COMMENT = "comment opener inside a block comment";
const char* const DIGIT_SEPARATOR = "digit separator";
const char* const RAW_STRING = "raw string literal";
const char* const NO_FINAL_NEWLINE = "file does not end with a line feed";

// The cast matters because isalnum is undefined for negative values, which bytes above 127 become
// where char is signed.
bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Scans C++ text the way the compiler splits comments, literals and numbers.
std::vector<LintIssue> lint_text(std::string_view t) {
    enum class State { Code, LineComment, BlockComment, String, Char, RawString };
    std::vector<LintIssue> issues;
    State state = State::Code;
    // Has meaning only in the Code state. It decides whether a single quote is a digit separator
    // or opens a character literal.
    bool in_number = false;
    std::string raw_end;  // ")delimiter\""
    size_t line = 1;
    auto at = [&](size_t i) { return i < t.size() ? t[i] : '\0'; };
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\n') ++line;
        switch (state) {
            case State::Code:
                if (in_number) {
                    const char prev = at(i - 1);
                    if (c == '\'' && ident_char(at(i + 1))) {
                        // The scan stays inside the number, so each separator is reported:
                        // 0xFF'FF'FF gives two issues.
                        issues.push_back({line, DIGIT_SEPARATOR});
                        continue;
                    }
                    // A sign belongs to the number only right after an exponent letter. In
                    // 1.5e-3'0 this carries the scan past the minus, so the later quote is still
                    // seen as a separator.
                    if (ident_char(c) || c == '.' ||
                        ((c == '+' || c == '-') &&
                         std::string_view("eEpP").find(prev) != std::string_view::npos)) {
                        continue;
                    }
                    // The character that ended the number is not consumed. It falls through to the
                    // checks below, since it may itself open a comment or a literal.
                    in_number = false;
                }
                if (c == '/' && at(i + 1) == '/') {
                    state = State::LineComment;
                    ++i;
                } else if (c == '/' && at(i + 1) == '*') {
                    state = State::BlockComment;
                    ++i;
                } else if (c == '"') {
                    // Walks back over the whole identifier before the quote. Only an exact raw
                    // prefix counts, so a longer name that merely ends in R does not.
                    size_t b = i;
                    while (b > 0 && ident_char(t[b - 1])) --b;
                    const std::string_view prefix = t.substr(b, i - b);
                    if (prefix == "R" || prefix == "u8R" || prefix == "uR" || prefix == "UR" ||
                        prefix == "LR") {
                        issues.push_back({line, RAW_STRING});
                        // The text between the quote and the parenthesis is the delimiter: R"x(
                        // must be closed by )x". Without a parenthesis the rest cannot be split
                        // reliably, so the scan stops with what it has found.
                        const size_t open = t.find('(', i + 1);
                        if (open == std::string_view::npos) return issues;
                        raw_end = ")" + std::string(t.substr(i + 1, open - i - 1)) + "\"";
                        state = State::RawString;
                        i = open;
                    } else {
                        state = State::String;
                    }
                } else if (c == '\'') {
                    state = State::Char;
                } else if (std::isdigit(static_cast<unsigned char>(c)) &&
                           !(i > 0 && ident_char(t[i - 1]))) {
                    // A digit after an identifier character is part of a name. Without that
                    // condition the 8 in u8'a' would start a number and its quote would be
                    // reported as a separator.
                    in_number = true;
                }
                break;
            case State::LineComment:
                if (c == '/' && at(i + 1) == '*') issues.push_back({line, OPENER_IN_LINE_COMMENT});
                // A backslash right before the line feed continues the comment on the next line.
                if (c == '\n' && at(i - 1) != '\\') state = State::Code;
                break;
            case State::BlockComment:
                if (c == '/' && at(i + 1) == '*') {
                    issues.push_back({line, OPENER_IN_BLOCK_COMMENT});
                } else if (c == '*' && at(i + 1) == '/') {
                    state = State::Code;
                    ++i;
                }
                break;
            case State::String:
            case State::Char:
                if (c == '\\') {
                    // The escaped character is jumped over, so the count at the top of the loop
                    // would miss a line feed in a continued literal.
                    if (at(i + 1) == '\n') ++line;
                    ++i;
                } else if (c == (state == State::String ? '"' : '\'') || c == '\n') {
                    // A line feed also ends a literal, so an unmatched quote cannot swallow the
                    // lines after it.
                    state = State::Code;
                }
                break;
            case State::RawString:
                // Backslashes have no meaning here; only the full closing sequence ends the
                // string. Near the end of the text the substring is shorter and simply does not
                // match.
                if (t.substr(i, raw_end.size()) == raw_end) {
                    i += raw_end.size() - 1;
                    state = State::Code;
                }
                break;
        }
    }
    return issues;
}

TEST(ConsensusLint, Scanner) {
    struct Case {
        const char* text;
        std::vector<LintIssue> issues;
    };
    // Rows with code after a literal or comment check that the scanner returns to the right state.
    // In the R"x( row the inner )" must not close the string, and 2'2 behind it must still be
    // reported.
    const Case cases[] = {
        {"int a = 1'000;", {{1, DIGIT_SEPARATOR}}},
        {"x;\nauto m = 0xFF'FF'FF;", {{2, DIGIT_SEPARATOR}, {2, DIGIT_SEPARATOR}}},
        {"double d = 1.5e-3'0;", {{1, DIGIT_SEPARATOR}}},
        {"x = 1; // see /* here", {{1, OPENER_IN_LINE_COMMENT}}},
        {"/* a\n /* b */ c;", {{2, OPENER_IN_BLOCK_COMMENT}}},
        {"/* a */ int b = 1; /* c */", {}},
        {"/* a /", {}},
        {"char c = '1'; int y = 2;", {}},
        {"f(u8'a', L'b', x1 ? '2' : '3');", {}},
        {"c = '\\''; d = 3'4;", {{1, DIGIT_SEPARATOR}}},
        {"s = \"/* not a comment */ 1'0\";", {}},
        {"s = \"\\\" 1'0 \";", {}},
        {"s = R\"x(/* 1'0 )\" )x\"; t = 2'2;", {{1, RAW_STRING}, {1, DIGIT_SEPARATOR}}},
        {"s = u8R\"(a\"// b)\"; int y;", {{1, RAW_STRING}}},
        {"int operator\"\"_r(const char*);", {}},
        {"// it's fine\nint x = 0;", {}},
        {"/* don't /\n* */ int x;", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lint_text(c.text), c.issues) << c.text;
    }
}

// Everything lint_text reports, plus a last line that lacks its line feed.
std::vector<LintIssue> lint_file(std::string_view t) {
    std::vector<LintIssue> issues = lint_text(t);
    // The empty check comes first because back() on an empty view is undefined. An empty file has
    // no last line and passes.
    if (!t.empty() && t.back() != '\n') {
        issues.push_back(
            {static_cast<size_t>(std::count(t.begin(), t.end(), '\n')) + 1, NO_FINAL_NEWLINE});
    }
    return issues;
}

TEST(ConsensusLint, FileEnd) {
    struct Case {
        const char* text;
        std::vector<LintIssue> issues;
    };
    const Case cases[] = {
        {"", {}},
        {"int x;\n", {}},
        {"int x;\n// last note", {{2, NO_FINAL_NEWLINE}}},
        {"int x; }", {{1, NO_FINAL_NEWLINE}}},
        {"int x = 1'0;", {{1, DIGIT_SEPARATOR}, {1, NO_FINAL_NEWLINE}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lint_file(c.text), c.issues) << c.text;
    }
}

std::string read_file(const fs::path& p) {
    // Binary mode keeps line ends untranslated, so the check on the last byte sees what is stored.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ConsensusLint, ModulesInTheSourceTree) {
    const char* root_env = std::getenv("VARNOK_SOURCE_DIR");
    ASSERT_NE(root_env, nullptr) << "VARNOK_SOURCE_DIR is not set";
    const fs::path root(root_env);
    // Guards against a wrong root, under which no module file would be found and the test would
    // pass without checking anything.
    ASSERT_TRUE(fs::exists(root / "node" / "src" / "params.h")) << root;
    std::vector<fs::path> files;
    for (const ConsensusSource& src : CONSENSUS_SOURCES) {
        // A module may be a header and source pair, a folder, or both, so each form is tried. The
        // += appends the extension to the name without a path separator.
        const fs::path base = root / std::string(src.file_name);
        for (const char* ext : {".h", ".cpp"}) {
            fs::path p = base;
            p += ext;
            if (fs::exists(p)) files.push_back(p);
        }
        if (fs::is_directory(base)) {
            for (const auto& e : fs::recursive_directory_iterator(base)) {
                const auto ext = e.path().extension();
                // The recursive walk also yields subfolders, which are passed over here while
                // their contents still come up later.
                if (!e.is_regular_file()) continue;
                if (ext == ".h" || ext == ".cpp") {
                    files.push_back(e.path());
                } else {
                    // The lock hashes only .h and .cpp files: code kept in any other file
                    // of a module folder would escape it.
                    ADD_FAILURE() << fs::relative(e.path(), root).string()
                                  << ": not hashed by the consensus lock";
                }
            }
        }
    }
    // Directory iteration has no fixed order; sorting keeps the reports the same from run to run.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
        for (const LintIssue& issue : lint_file(read_file(f))) {
            // This failure does not stop the test, so one run lists every issue in all files.
            ADD_FAILURE() << fs::relative(f, root).string() << ":" << issue.line << ": "
                          << issue.what;
        }
    }
}

}  // namespace
}  // namespace varnok
