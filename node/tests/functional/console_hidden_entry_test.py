#!/usr/bin/env python3
"""Hidden password entry of the real varnok at a terminal (a pseudo-terminal).

Scenario:
1. Every stream on the terminal, a new wallet: at the first password question the user types
   "Passw", presses Ctrl+C, then types "Secret12X" and Enter; at the repeat question
   "Secret12X" again. Ctrl+C prints the console's hint and the question once more with echo
   still off; what was typed before it is dropped, so the entries match and the wallet is
   created. Nothing typed is echoed.
2. Standard output redirected to a file (as `varnok > out.txt`), input and error on the
   terminal: the questions appear on the terminal, the password is not echoed, the wallet is
   created and the ready screen goes to the file.
3. After each, the folder's wallet unlocks over pipes with "Secret12X": the password stored is
   exactly what was typed after Ctrl+C.
"""
import os
import pty
import re
import select
import signal
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import WAIT, Node, run_scenarios  # noqa: E402

PASSWORD = "Secret12X"
FIRST = "Enter a new password to protect the wallet file: "
REPEAT = "Repeat the wallet-file password: "
HINT = "(Ctrl+C) Mining is not running now. Press 0 in the menu to exit."
ADDRESS = r"Your address: ([0-9a-f]{64})"


class Terminal:
    """varnok on a pseudo-terminal; standard output optionally to a file instead."""

    def __init__(self, build, folder, out_file=None):
        os.makedirs(folder, exist_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
        env.update({"VARNOK_NODE_MODE": "lite", "VARNOK_LOG_DIR": folder, "TERM": "dumb"})
        exe = os.path.join(build, "varnok")
        if out_file:
            open(out_file, "w").close()
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(folder)
                if out_file:
                    out = os.open(out_file, os.O_WRONLY)
                    os.dup2(out, 1)
                os.execve(exe, [exe], env)
            finally:
                os._exit(127)
        self.pid, self.fd, self.seen, self.out_file = pid, fd, "", out_file

    def wait_for(self, pattern, start=0):
        deadline = time.monotonic() + WAIT
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.seen, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %r; terminal:\n%s"
                                     % (pattern, self.seen[-3000:]))
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready:
                try:
                    self.seen += os.read(self.fd, 65536).decode("utf-8", "replace")
                except OSError:
                    raise AssertionError("terminal closed; terminal:\n" + self.seen[-3000:])

    def wait_out(self, pattern):
        """A match on standard output: the terminal, or the file it was redirected to."""
        if not self.out_file:
            return self.wait_for(pattern)
        deadline = time.monotonic() + WAIT
        while True:
            with open(self.out_file, encoding="utf-8", errors="replace") as f:
                m = re.search(pattern, f.read())
            if m:
                return m
            assert time.monotonic() < deadline, "timed out waiting for %r in the file" % pattern
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if ready:
                self.seen += os.read(self.fd, 65536).decode("utf-8", "replace")

    def wait_echo_off(self):
        """Typed characters are taken with echo off only once the node has switched it."""
        deadline = time.monotonic() + WAIT
        while termios.tcgetattr(self.fd)[3] & termios.ECHO:
            assert time.monotonic() < deadline, "echo never went off"
            time.sleep(0.02)

    def type(self, text):
        os.write(self.fd, text.encode())

    def kill(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass
        os.close(self.fd)


def create_wallet(t):
    """Answers start-up and creates the wallet, with Ctrl+C in the middle of the first entry."""
    t.wait_out(re.escape("Bootstrap peer"))
    t.type("\n")
    t.wait_out(re.escape("@@PROMPT_WALLET_CHOICE@@"))
    t.type("1\n")
    first = t.wait_for(re.escape(FIRST))
    t.wait_echo_off()
    t.type("Passw")
    t.type("\x03")
    again = t.wait_for(re.escape(HINT) + r"\r?\n" + re.escape(FIRST), first.end())
    t.wait_echo_off()
    t.type(PASSWORD + "\n")
    t.wait_for(re.escape(FIRST + "[hidden]"), again.end())
    t.wait_for(re.escape(REPEAT))
    t.wait_echo_off()
    t.type(PASSWORD + "\n")
    t.wait_for(re.escape(REPEAT + "[hidden]"))


def unlocks(build, folder, addr):
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite"})
    try:
        node.send("\n%s\n" % PASSWORD)
        got = node.wait_for(r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n").group(1)
        assert got == addr, (got, addr)
    finally:
        node.kill()


def all_on_terminal(build, work):
    folder = os.path.join(work, "tty")
    t = Terminal(build, folder)
    try:
        create_wallet(t)
        addr = t.wait_out(ADDRESS).group(1)
        assert "Passw" not in t.seen and PASSWORD not in t.seen, t.seen
        assert "do not match" not in t.seen
    finally:
        t.kill()
    unlocks(build, folder, addr)


def output_redirected(build, work):
    folder = os.path.join(work, "redirected")
    out_file = os.path.join(work, "out.txt")
    t = Terminal(build, folder, out_file)
    try:
        create_wallet(t)
        addr = t.wait_out(ADDRESS).group(1)
        assert "Passw" not in t.seen and PASSWORD not in t.seen, t.seen
    finally:
        t.kill()
    unlocks(build, folder, addr)


if __name__ == "__main__":
    run_scenarios("console_hidden_entry", all_on_terminal, output_redirected)
