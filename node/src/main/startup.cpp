/*
 * Takes the program from launch to a node ready for the menu. run_startup settles the mode, then
 * for Advanced the port and UPnP, opens and repairs the chain, starts the network, installs the
 * Ctrl+C handler and loads the wallet, filling one NodeContext on the way. The parse helpers turn
 * typed answers into values and choose the defaults. A port that cannot be opened or a wallet that
 * cannot be loaded gives nullopt after the reason is printed, and run_node then exits with code 1.
 */
#include "main/startup.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "chain/maintenance.h"
#include "consensus_lock.h"
#include "log/log.h"
#include "p2p/commands.h"
#include "p2p/start.h"
#include "util/environment.h"
#include "util/parse.h"
#include "util/unicode.h"
#include "wallet/file.h"
#include "wallet/wallet.h"

namespace varnok {

namespace {

constexpr std::string_view TARGET = "varnok";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

uint16_t ask_listen_port(Console& c) {
    return parse_listen_port(prompt_line(c, "  P2P listen port [1111]: "));
}

// Asks until the answer is recognised; Enter means no, so forwarding needs an explicit yes.
bool ask_upnp(Console& c, uint16_t port) {
    box_header(c, "INCOMING P2P CONNECTIONS");
    box_row(c, "Listen port", std::to_string(port));
    for (std::string_view line : {
             "",
             "  1) Enable port forwarding (UPnP)",
             "     Other Varnok nodes may connect directly to this device.",
             "",
             "  2) Keep port forwarding disabled",
             "     The node will continue using outgoing peer connections.",
             "",
             "  Privacy: enabling this shares your public IP address and P2P port",
             "  with other Varnok nodes. It may improve propagation, but does not",
         }) {
        sayln(c, line);
    }
    sayln(c, fmt("  increase mining hash power. Manual forwarding of TCP port {}", port));
    sayln(c, "  is still possible if your router does not support UPnP.");
    for (;;) {
        std::string answer = prompt_line(c, "  Select [1=yes, 2=no; default 2]: ");
        // This tests whether the answer was understood, not whether it was yes: a clear "no" also
        // leaves the loop.
        if (auto yes = parse_upnp_answer(answer)) return *yes;
        sayln(c, "Invalid input. Type 1 for Yes or 2 for No.");
    }
}

void report_bind_failure(Console& c, uint16_t port, int err) {
    // A port already in use gets its own text with other ports to try; any other error shows the
    // system's message.
    if (err == EADDRINUSE) {
        say_err(c, fmt("\n\u274c P2P port {} is already in use on this IP/device.\n"
                       "Most likely another Varnok copy is already running with the "
                       "same port.\n{}\n\n",
                       port, in_use_hint(port)));
    } else {
        say_err(c, fmt("\n\u274c Failed to open P2P port {}.\nSystem error: {}\n"
                       "Try another port or run the program with the required "
                       "permissions.\n\n",
                       port, os_error_text(err)));
    }
    sayln(c, "Node did not start. Choose another P2P port and try again.");
    // Keeps the console window open until the message has been read, as the process ends soon
    // after.
    wait_for_enter(c);
}

// The phrase itself does not go through sayln with the other lines; it is handed to
// show_seed_securely.
void print_seed_warning(Console& c, const std::string& phrase) {
    std::string rule = repeat("=", 60);
    // The list needs a single element type and rule is a std::string, so each entry is written as
    // a string_view. The views into rule stay valid because it outlives the loop.
    for (std::string_view line : {
             std::string_view(""),
             std::string_view(rule),
             std::string_view(" IMPORTANT: SAVE YOUR VARNOK SEED PHRASE"),
             std::string_view(rule),
             std::string_view(""),
             std::string_view("Your wallet has just been created. This seed phrase is the"),
             std::string_view("main key to your Varnok wallet, coins, channels and address."),
             std::string_view(""),
             std::string_view("Write it down now and keep it in a safe place. Do not send it"),
             std::string_view("to anyone. Anyone who has this seed phrase can restore and use"),
             std::string_view("your wallet. If you lose it, nobody can recover it for you."),
             std::string_view(""),
             std::string_view("If you copy the seed phrase, first make sure clipboard history or"),
             std::string_view("clipboard synchronization will not keep it. Clear the clipboard "
                              "after use."),
         }) {
        sayln(c, line);
    }
    // Puts the warning on the screen before the phrase is shown.
    flush_out(c);
    // A failed display is reported but does not stop the start: the wallet already exists, and the
    // text below points to menu item 22.
    if (auto shown = show_seed_securely(c.io, unicode::trim(phrase)); !shown) {
        errln(c, "Could not display the seed phrase securely: " + shown.error());
    }
    sayln(c, "");
    sayln(c, "Please write this seed phrase down before you continue using the node.");
    sayln(c, "You can also view it later from the node menu: 22) Show seed phrase.");
    sayln(c, rule);
}

// Lite gets the outbound side only. node.port is filled in from the user's answer just for
// Advanced, so it is read only in that branch.
void start_network(NodeContext& node) {
    if (node.mode == NodeMode::Lite) {
        start_outbound_manager(node.chain);
    } else {
        p2p_start(node.chain, fmt("0.0.0.0:{}", node.port));
    }
}

}  // namespace

// Falls back to the default port when the text is not a number or is too large. The range check
// comes before the cast: 70000 would otherwise wrap to 70000 - 65536 = 4464.
uint16_t parse_listen_port(std::string_view answer) {
    auto v = parse_decimal_u64(answer);
    if (!v || *v > 65535) return DEFAULT_LISTEN_PORT;
    return static_cast<uint16_t>(*v);
}

// Gives three outcomes: "Y" is lowered to "y" and is true, an empty answer is false, and "maybe"
// is nullopt, which makes ask_upnp ask again. The text is not trimmed here.
std::optional<bool> parse_upnp_answer(std::string_view answer) {
    std::string a(answer);
    for (char& ch : a) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (a == "1" || a == "y" || a == "yes") return true;
    if (a == "2" || a == "n" || a == "no" || a.empty()) return false;
    return std::nullopt;
}

std::string in_use_hint(uint16_t port) {
    // The sum is done in unsigned, so it does not wrap at 16 bits, and is capped at 65535. Port
    // 1111 suggests 1112, 1113 and 1121; port 65530 suggests 65531, 65532 and 65535.
    auto plus = [port](unsigned d) { return std::min<unsigned>(port + d, 65535); };
    return fmt("Change the port, for example to {}, {}, {}, or another free port.", plus(1),
               plus(2), plus(10));
}

// Opens the port for a moment and closes it again, so that a conflict shows up while the user is
// still at the prompts. The error is the errno value, which report_bind_failure compares with
// EADDRINUSE.
std::expected<void, int> trial_bind(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    // The network layer's listener reuses addresses; so does the trial.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port and address go into the structure in network byte order.
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // With address reuse on, bind can succeed on a port that listen then refuses, so both are
    // tried.
    if (rc == 0) rc = ::listen(fd, 16);
    // Saved before close, which may overwrite it; it has a meaning only when rc is not 0.
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(err);
    return {};
}

// The environment variable wins over the file, and the file wins over asking. An unrecognised
// variable is passed over as if it were not set.
NodeMode startup_node_mode(Console& c) {
    if (auto env = env_utf8_value(NODE_MODE_ENV)) {
        if (auto m = parse_node_mode(*env)) {
            // Saved as well, so a later start without the variable keeps the same mode.
            save_node_mode(c, *m);
            return *m;
        }
    }
    if (auto m = read_node_mode_file()) return *m;
    // No current mode is passed, so Enter or an unrecognised answer gives Lite and start-up is not
    // held in a loop.
    NodeMode m = choose_node_mode(c, std::nullopt);
    save_node_mode(c, m);
    return m;
}

void print_banner(Console& c) {
    std::string dbl = repeat("\u2550", 60);
    std::string text = "\n";
    text += fmt("{}{}{}\n", ACCENT, dbl, RESET);
    text += fmt("{}  {}{}\n", ACCENT, repeat(">", 56), RESET);
    // Raw literals, because the art is full of backslashes that would otherwise need escaping.
    for (std::string_view art : {
             R"(     _    _     _     ____   _   _   ___   _  __)",
             R"(    | |  | |   / \   |  _ \ | \ | | / _ \ | |/ /)",
             R"(    \ \  / /  / _ \  | |_/ /|  \| || | | ||   /)",
             R"(     \ \/ /  / ___ \ |  _  /| |\  || |_| || |\ \)",
             R"(      \__/  /_/   \_\|_| \_\|_| \_| \___/ |_| \_\)",
         }) {
        text += fmt("{}{}{}\n", TITLE, art, RESET);
    }
    text += "\n";
    text += fmt("{}  {}{}\n", ACCENT, repeat("<", 56), RESET);
    text += fmt("{}{}{}\n", ACCENT, dbl, RESET);
    text += "\n";
    text += " VARNOK COMMAND LINE\n";
    text += fmt("{} This console is for programmers, miners and users who want\n", DIM);
    text += fmt(" to study the Varnok network in detail.{}\n", RESET);
    text += "\n";
    text += " For comfortable everyday use, wallet, channels and messages,\n";
    text += fmt(" please use the desktop app: {}varnok-app{}\n", TITLE, RESET);
    text += fmt("{}{}{}\n", ACCENT, dbl, RESET);
    text += "\n";
    // The banner is built as one string and written with a single call.
    say(c, text);
}

// The order matters: questions about the port come before the chain is opened, repairs before the
// network shares the chain, and the wallet last.
std::optional<NodeContext> run_startup(Console& c) {
    assert_frozen_mainnet();
    install_logger();
    install_panic_hook();
    print_banner(c);
    unsigned cpus = std::thread::hardware_concurrency();
    VLOG_INFO(TARGET, fmt("Detected {} logical CPUs", cpus));

    NodeContext node;
    // hardware_concurrency returns 0 when the count is unknown; the default must still be at least
    // one thread.
    node.thread_default = cpus == 0 ? 1 : cpus;
    node.mode = startup_node_mode(c);

    box_header(c, "NODE STARTUP");
    box_row(c, "Mode", mode_screen_text(node.mode));
    if (node.mode == NodeMode::Lite) {
        box_row(c, "P2P mode", "outgoing connections only");
        box_row(c, "Incoming", "disabled (no open port or UPnP)");
    } else {
        node.port = ask_listen_port(c);
        // Tested before the chain is opened and the network started, so returning here leaves
        // neither of them to shut down.
        if (auto bound = trial_bind(node.port); !bound) {
            report_bind_failure(c, node.port, bound.error());
            return std::nullopt;
        }
        // The answer goes into the environment before start_network runs, because changing the
        // environment while other threads read it is a data race.
        bool upnp = ask_upnp(c, node.port);
        ::setenv("VARNOK_UPNP", upnp ? "1" : "0", 1);
        box_row(c, "Port forwarding",
                upnp ? fmt("enabled (UPnP, TCP port {})", node.port) : "disabled");
    }

    std::string peer = prompt_line(c, "  Bootstrap peer [Enter = peers.txt]: ");
    std::error_code ec;
    // Enter without a peers.txt gives false here while bootstrap still becomes "peers.txt"; the
    // check of peer_requested further down keeps that name from being used. The error code
    // argument stops a failed lookup from throwing.
    node.peer_requested = !peer.empty() || std::filesystem::exists("peers.txt", ec);
    node.bootstrap = peer.empty() ? "peers.txt" : peer;
    node.p2p_text = node.mode == NodeMode::Lite ? std::string("outbound-only lite mode")
                                                : fmt("listening on port {}", node.port);

    node.chain = Chain::open(std::string(DEFAULT_DB_PATH));
    // A failed repair is reported and start-up goes on with the chain as it is.
    if (auto m = run_startup_maintenance(*node.chain); !m) {
        errln(c, "[startup] repair indexes/mempool failed: " + m.error());
    }
    start_network(node);

    // From here on Ctrl+C no longer ends the process, which covers the wallet prompts below. The
    // handler thread gets the node's own mining flags, so it sees when mining runs.
    if (auto ok = install_ctrl_c_handler(node.mining.running, node.mining.stop); !ok) {
        fatal("set Ctrl+C handler: " + ok.error());
    }
    VLOG_INFO(TARGET, fmt("P2P: mode={}, {}, connect: {}", mode_saved_text(node.mode),
                          node.p2p_text, node.peer_requested));
    if (node.peer_requested) {
        peers_file_path(node.chain, node.bootstrap);
        // The bootstrap text may have been typed by the user, so control characters are escaped
        // before it reaches the log.
        VLOG_INFO(TARGET, "Connecting to peer " + escape_control(node.bootstrap));
    } else {
        VLOG_WARN(TARGET, "No peer provided, running standalone");
    }

    box_header(c, "WALLET");
    flush_out(c);
    // Must be read before load_or_create_wallet, which creates the file; afterwards a new wallet
    // could not be told from an old one.
    bool existed = std::filesystem::exists(std::string(WALLET_FILE), ec);
    auto wallet = load_or_create_wallet(c.io, std::string(WALLET_FILE));
    if (!wallet) {
        errln(c, "Wallet initialization error: " + wallet.error());
        return std::nullopt;
    }
    node.wallet = std::move(*wallet);
    // The seed warning is for a wallet made in this run only, and only when it has a phrase that
    // is not blank.
    if (!existed && node.wallet.mnemonic && !unicode::trim(*node.wallet.mnemonic).empty()) {
        print_seed_warning(c, *node.wallet.mnemonic);
    }

    node.address = address_bytes(node.wallet);
    std::string addr_hex = h256_to_hex(node.address);
    box_header(c, "NODE READY");
    box_row(c, "Mode", mode_screen_text(node.mode));
    box_row(c, "P2P", node.p2p_text);
    box_row(c, "Peer connection", node.peer_requested ? "requested" : "not requested");
    sayln(c, "  Your address: " + addr_hex);
    emit_machine_block(c, console_text::KIND_WALLET_ADDR, {{console_text::FIELD_ADDR, addr_hex}});
    // Stays after the seed warning and the address, the last places here that read the wallet.
    wipe_secrets(node.wallet);

    sayln(c, "");
    sayln(c, "  Startup complete. Choose a command below.");
    return node;
}

}  // namespace varnok
