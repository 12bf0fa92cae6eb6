/*
 * Runs the separate payout program on files the user names and reports how it ended. item_payouts
 * asks for three paths, finds the tool beside the running executable, spawns it with the
 * environment from payout_environment and blocks until it exits. Each failure is printed and
 * returns to the caller, so a payout that goes wrong does not end the node.
 */
#include "main/payout.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

#include "wallet/file.h"
#include "wallet/prompts.h"

extern char** environ;

namespace varnok {

namespace {

// File name looked up in the directory of the running executable; PATH is not searched.
constexpr std::string_view PAYOUT_TOOL = "varnok_payout";

}  // namespace

std::vector<std::string> payout_environment() {
    std::vector<std::string> env;
    // The "=" keeps variables whose names only begin with the same text.
    std::string key = std::string(SEED_KEY_ENV) + "=";
    for (char** e = environ; e && *e; ++e) {
        if (!std::string_view(*e).starts_with(key)) env.emplace_back(*e);
    }
    return env;
}

void item_payouts(Console& c) {
    say(c, "\n=== Payouts from file (payout.json) ===\n");
    std::string payout =
        prompt_with_default(c, "Payout file (payout JSON)", "varnok_payout_latest.json");
    std::string db = prompt_with_default(c, "Database directory (DB)", "./varnok_db");
    std::string wallet = prompt_with_default(c, "Pool owner wallet file", "./wallet.json");

    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // The result has no closing zero byte, so n is used as the length below.
    if (n < 0) {
        sayln(c, "Failed to get current exe path: " + os_error_text(errno));
        return;
    }
    // For an executable at /opt/v/varnok this gives /opt/v/varnok_payout.
    std::filesystem::path tool =
        std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path() /
        PAYOUT_TOOL;
    std::error_code ec;
    // With the error code argument a failed lookup does not throw; it counts as not found.
    if (!std::filesystem::exists(tool, ec)) {
        sayln(c, "Payout binary not found: " + human_text(tool.string()));
        sayln(c,
              "Make sure varnok_payout is built and placed next to varnok (usually "
              "target/release).");
        return;
    }
    say(c, fmt("Starting {} ...\n  --db          {}\n  --wallet      {}\n  --payout-file {}\n\n",
               PAYOUT_TOOL, human_text(db), human_text(wallet), human_text(payout)));
    // The child writes to the same standard output, so our text has to leave the buffer first or
    // it could appear after the tool's.
    flush_out(c);

    std::string path = tool.string();
    // Each value is its own argument and no shell is involved, so spaces and quotes in a path
    // reach the tool as typed.
    std::vector<std::string> args = {path, "--db", db, "--wallet", wallet, "--payout-file", payout};
    // argv and envp point into args and env, which must not change before the spawn. Each array
    // ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = payout_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The tool gets the standard streams only, not the database's or the log's descriptors.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Closes descriptors 3 and up in the child only; ours stay open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so rc is reported and not errno.
    if (rc != 0) {
        sayln(c, "\u274c Failed to start varnok_payout: " + os_error_text(rc));
        return;
    }
    int status = 0;
    // A signal can interrupt the wait while the tool is still running; only other errors give up.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            sayln(c, "\u274c Failed to start varnok_payout: " + os_error_text(errno));
            return;
        }
    }
    // Death by a signal is shown the way shells do it: signal 9 gives 128 + 9 = 137. Only a normal
    // exit with 0 counts as success.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 0) {
        sayln(c, "\u2714 File payouts completed successfully (varnok_payout exited with code 0).");
    } else {
        sayln(c, fmt("\u26a0 varnok_payout exited with code {}. Check its console output.", code));
    }
}

}  // namespace varnok
