// A scriptable stand-in for the `varnok` node, for the desktop application's process tests.
//
// It takes no arguments (the driver passes none). The script is the file named by the
// environment variable FAKE_NODE_SCRIPT, or else "fake_node.script" in the working folder.
// At start it records, in the working folder (or in the folder FAKE_NODE_RECORD names):
//   fake_env.txt    the environment, one "NAME=value" per line, in the order received
//   fake_cwd.txt    the working folder (getcwd)
//   fake_args.txt   the argument count after the program name, then one argument per line
//   fake_fds.txt    the open descriptors other than 0, 1, 2, one number per line
//   fake_pid.txt    its pid
//   fake_stdin.bin  every byte read from standard input, appended as it is read
//
// Script: one command per line; blank lines and lines starting with "#" are skipped. TEXT
// takes C-like escapes: \n \r \t \e (ESC) \xHH \\ ; a line ends where the script line ends;
// script lines are trimmed of blanks, so a trailing blank is written \x20.
//   out TEXT        TEXT and "\n" on standard output (flushed)
//   err TEXT        TEXT and "\n" on standard error
//   raw TEXT        TEXT on standard output, no line end (so "raw \xff" sends a lone byte)
//   rawerr TEXT     the same on standard error
//   read            consume one line of standard input
//   read N          consume N lines
//   expect TEXT     consume one line; when it is not TEXT, print "fake: expected TEXT got X" on
//                   standard error and exit 3
//   sleep MS        sleep MS milliseconds
//   menu            "\n=== VARNOK ===\n" then the prompt "> " without a line end
//   seedbox PHRASE  the seed box line of PHRASE sealed with VARNOK_SEED_IPC_KEY_HEX
//   seedbox-key HEX PHRASE   the same with the key HEX
//   flood N TEXT    N lines "TEXT i" (i from 1) on standard output
//   close-stdout    close standard output (the process goes on)
//   close-stderr    close standard error
//   exit CODE       exit with CODE
//   signal N        die from signal N (its default action)
//   hang            sleep until killed
//   serve           the dialogue loop: read lines of standard input one at a time and run the
//                   handler whose key equals the line (its trailing CR/LF removed, and
//                   surrounding blanks and tabs trimmed); the handler "*" takes lines no
//                   other key matches; a line without a handler is ignored. At the end of
//                   standard input the program exits with the code set by "eof-exit" (0).
//   eof-exit CODE
//   on KEY ... end  a handler: the commands between "on KEY" and "end" (no nesting). Handlers
//                   may be defined anywhere in the script; "read"/"expect" inside them take the
//                   handler's further argument lines.
// At the end of the top-level commands the program exits with 0.
//
// Example, a lite node with an existing wallet and a status item:
//   read                       # the bootstrap peer answer
//   out @@PROMPT_WALLET_PASSWORD_UNLOCK@@
//   expect Password1
//   out @@WALLET_ADDR@@ addr=<64 hex>
//   menu
//   on 3
//   out Height: 5/5
//   out @@STATUS@@ local_height=5 network_height=5 synced=1
//   menu
//   end
//   serve
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "types.h"

extern char** environ;

namespace {

std::string record_dir = ".";
int stdin_log = -1;
std::string in_buf;
bool in_eof = false;

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'e': out += '\x1b'; break;
        case '\\': out += '\\'; break;
        case 'x':
            if (i + 2 < s.size()) {
                out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            }
            break;
        default: out += '\\'; out += c;
        }
    }
    return out;
}

void write_fd(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// One line of standard input without its line end; none at its end.
std::optional<std::string> read_line() {
    for (;;) {
        size_t lf = in_buf.find('\n');
        if (lf != std::string::npos) {
            std::string line = in_buf.substr(0, lf);
            in_buf.erase(0, lf + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (in_eof) {
            if (in_buf.empty()) return std::nullopt;
            std::string line = std::move(in_buf);
            in_buf.clear();
            return line;
        }
        char buf[4096];
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            in_eof = true;
            continue;
        }
        if (stdin_log >= 0) write_fd(stdin_log, std::string(buf, static_cast<size_t>(n)));
        in_buf.append(buf, static_cast<size_t>(n));
    }
}

std::string trim_blanks(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t");
    return s.substr(a, b - a + 1);
}

void write_file(const std::string& name, const std::string& text) {
    std::ofstream(record_dir + "/" + name, std::ios::binary) << text;
}

void record_start() {
    if (const char* r = std::getenv("FAKE_NODE_RECORD")) record_dir = r;
    std::string env;
    for (char** e = environ; e && *e; ++e) env += std::string(*e) + "\n";
    write_file("fake_env.txt", env);
    char cwd[4096];
    write_file("fake_cwd.txt", getcwd(cwd, sizeof cwd) ? cwd : "");
    write_file("fake_pid.txt", std::to_string(getpid()));
    std::string fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        int self = dirfd(d);
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..") continue;
            int fd = std::atoi(n.c_str());
            if (fd > 2 && fd != self) fds += n + "\n";
        }
        closedir(d);
    }
    write_file("fake_fds.txt", fds);
    stdin_log = ::open((record_dir + "/fake_stdin.bin").c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

std::string seed_box(const std::string& key_hex, const std::string& phrase) {
    auto key = varnok::from_hex(key_hex);
    if (!key || key->size() != 32 || sodium_init() < 0) return "fake: bad seed key";
    unsigned char nonce[24];
    randombytes_buf(nonce, sizeof nonce);
    std::string ad = "varnok-desktop-seed-v1";
    std::vector<uint8_t> ct(phrase.size() + 16);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        ct.data(), &len, reinterpret_cast<const unsigned char*>(phrase.data()), phrase.size(),
        reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr, nonce, key->data());
    ct.resize(len);
    return "@@SEED_BOX@@ nonce_hex=" + varnok::to_hex(varnok::ByteView(nonce, 24)) +
           " ciphertext_hex=" + varnok::to_hex(varnok::ByteView(ct.data(), ct.size()));
}

struct Script {
    std::vector<std::string> main;
    std::map<std::string, std::vector<std::string>> handlers;
    int eof_exit = 0;
};

void run(Script& s, const std::vector<std::string>& cmds);

void run_command(Script& s, const std::string& line) {
    size_t sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "out") {
        write_fd(1, unescape(arg) + "\n");
    } else if (cmd == "err") {
        write_fd(2, unescape(arg) + "\n");
    } else if (cmd == "raw") {
        write_fd(1, unescape(arg));
    } else if (cmd == "rawerr") {
        write_fd(2, unescape(arg));
    } else if (cmd == "read") {
        int n = arg.empty() ? 1 : std::atoi(arg.c_str());
        for (int i = 0; i < n; ++i) read_line();
    } else if (cmd == "expect") {
        auto got = read_line();
        std::string want = unescape(arg);
        if (!got || *got != want) {
            write_fd(2, "fake: expected " + want + " got " + got.value_or("<end>") + "\n");
            std::_Exit(3);
        }
    } else if (cmd == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (cmd == "menu") {
        write_fd(1, "\n=== VARNOK ===\n 1) Solo mining\n 3) Status\n> ");
    } else if (cmd == "seedbox") {
        const char* k = std::getenv("VARNOK_SEED_IPC_KEY_HEX");
        write_fd(1, seed_box(k ? k : "", unescape(arg)) + "\n");
    } else if (cmd == "seedbox-key") {
        size_t p = arg.find(' ');
        write_fd(1, seed_box(arg.substr(0, p), unescape(arg.substr(p + 1))) + "\n");
    } else if (cmd == "flood") {
        size_t p = arg.find(' ');
        int n = std::atoi(arg.substr(0, p).c_str());
        std::string text = unescape(arg.substr(p + 1));
        std::string chunk;
        for (int i = 1; i <= n; ++i) {
            chunk += text + " " + std::to_string(i) + "\n";
            if (chunk.size() > 60000) write_fd(1, chunk), chunk.clear();
        }
        write_fd(1, chunk);
    } else if (cmd == "close-stdout") {
        ::close(1);
    } else if (cmd == "close-stderr") {
        ::close(2);
    } else if (cmd == "exit") {
        std::_Exit(std::atoi(arg.c_str()));
    } else if (cmd == "signal") {
        int sig = std::atoi(arg.c_str());
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        std::_Exit(125);
    } else if (cmd == "hang") {
        for (;;) ::pause();
    } else if (cmd == "eof-exit") {
        s.eof_exit = std::atoi(arg.c_str());
    } else if (cmd == "serve") {
        for (;;) {
            auto l = read_line();
            if (!l) std::_Exit(s.eof_exit);
            auto it = s.handlers.find(trim_blanks(*l));
            if (it == s.handlers.end()) it = s.handlers.find("*");
            if (it != s.handlers.end()) run(s, it->second);
        }
    } else {
        write_fd(2, "fake: unknown command " + cmd + "\n");
        std::_Exit(4);
    }
}

void run(Script& s, const std::vector<std::string>& cmds) {
    for (const auto& c : cmds) run_command(s, c);
}

}  // namespace

int main(int argc, char** argv) {
    record_start();
    std::string args = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
    write_file("fake_args.txt", args);

    const char* path = std::getenv("FAKE_NODE_SCRIPT");
    std::ifstream in(path ? path : "fake_node.script");
    if (!in) {
        write_fd(2, "fake: no script\n");
        return 5;
    }
    Script s;
    std::vector<std::string>* target = &s.main;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim_blanks(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.starts_with("on ")) {
            target = &s.handlers[trim_blanks(t.substr(3))];
        } else if (t == "end") {
            target = &s.main;
        } else {
            target->push_back(t);
        }
    }
    run(s, s.main);
    return 0;
}
