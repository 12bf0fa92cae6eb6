#!/usr/bin/env python3
"""The menu of the real varnok over pipes: refusals, machine lines, Ctrl+C, the restart into
the other node mode, and the end of input.

Scenario:
1. A lite node with a new wallet reaches its menu.
2. Refused inputs ("07", "7)", "25", an empty line, "abc") each print "Invalid input." and
   the menu again; item 8 prints its text and one @@SEND_PM_ERR@@ line; items 21 and 23 answer
   although the menu does not list them.
3. SIGINT at the menu prints the Ctrl+C hint on standard error; the node keeps answering
   (item 3 gives @@STATUS@@ with the local tip hash).
4. Item 34 with answer 1: the mode file says "advanced", the same process restarts itself
   under the program's real path as its name (what ps and pgrep show), asks the advanced
   questions, unlocks the wallet and shows the same address; item 22 there
   still seals the phrase for the seed key the first process was given (the key left the
   environment at start and only the restart gets it back).
5. Standard input closed at the menu: the node ends like item 0, with "Exit." and code 0.
6. Standard output closed by the reader: the next menu write is fatal; the process ends by
   the fatal path, log1 ends with the panic record naming the failed print and standard error
   ends with one line naming it, without a source position.
"""
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import MENU_READY, SEED_KEY, Node, open_seed_box, run_scenarios  # noqa: E402,E501

PASSWORD = "Password1"
ADDR = r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n"


def run(build, folder):
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        addr = node.wait_for(ADDR).group(1)
        node.wait_for(MENU_READY)
        phrase = open_seed_box(build, re.search(r"@@SEED_BOX@@ [^\n]*", node.out).group(0))

        for bad in ["07", "7)", "25", "", "abc"]:
            node.send(bad + "\n")
            node.wait_for(r"Invalid input\.\n" + MENU_READY)
        node.send("8\n")
        node.wait_for(r"Private messages are disabled in this Varnok build\.\n"
                      r"@@SEND_PM_ERR@@ code=disabled msg_hex=([0-9a-f]+)\n" + MENU_READY)
        node.send("21\n23\n")
        node.wait_for(r"X25519 address lookup is disabled in this Varnok build\.\n" + MENU_READY)
        node.wait_for(r"The X25519 sent-keys list is disabled in this Varnok build\.\n"
                      + MENU_READY)

        node.interrupt()
        node.wait_err("\n(Ctrl+C) Mining is not running now. Press 0 in the menu to exit.\n")
        assert node.proc.poll() is None
        node.send("3\n")
        m = node.wait_for(r"Hash:   ([0-9a-f]{64})\n(?:.*\n){2}@@STATUS@@ [^\n]* hash=([0-9a-f]{64})\n")
        assert m.group(1) == m.group(2)

        pid = node.proc.pid
        node.send("34\n1\n")
        node.wait_for(r"=== Change node mode ===\n")
        node.wait_for(r"Current mode: Lite wallet node\n  Select mode \[1/2\]: \n"
                      r"Saved node mode: Advanced node\n\n"
                      r"Restarting Varnok node to apply the selected mode\.\.\.\n"
                      r"New Varnok process started\. Closing this one\.\n")
        # The answers of the new start-up go only after the restart line, so the old
        # process's reader cannot have taken them.
        node.wait_for(r"VARNOK COMMAND LINE")
        node.wait_for(r"  Mode:              Advanced node\n  P2P listen port \[1111\]: ")
        assert node.proc.pid == pid and node.proc.poll() is None
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            name = f.read().split(b"\0")[0].decode()
        assert name == os.path.realpath(os.path.join(build, "varnok")), name
        with open("/proc/%d/comm" % pid) as f:
            assert f.read() == "varnok\n"
        with open(os.path.join(folder, "varnok_node_mode.cfg")) as f:
            assert f.read() == "advanced\n"
        node.send("0\n2\n\n%s\n" % PASSWORD)
        assert node.wait_for(ADDR).group(1) == addr
        node.wait_for(MENU_READY)
        assert "1) Solo mining\n" in node.out[node.pos - 2000:]
        node.send("22\nSHOW\n%s\n" % PASSWORD)
        box = node.wait_for(r"@@SEED_BOX@@ [^\n]*").group(0)
        assert open_seed_box(build, box) == phrase
        node.wait_for(MENU_READY)

        node.close_input()
        node.wait_for(r"Exit\.\n")
        assert node.wait_exit() == 0
    finally:
        node.kill()


def closed_output(build, work):
    folder = os.path.join(work, "closed")
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        node.wait_for(MENU_READY)
        node.close_output()
        node.send("3\n")
        assert node.wait_exit() == -signal.SIGABRT
        with open(os.path.join(folder, "log1")) as f:
            lines = f.read().splitlines()
        assert " ERROR panic (" in lines[-2], lines[-2:]
        assert lines[-1].startswith("failed printing to stdout: Broken pipe"), lines[-1]
        last = node.err.splitlines()[-1]
        assert last.startswith("Fatal error: failed printing to stdout: Broken pipe"), node.err
        assert ".cpp" not in last, last
    finally:
        node.kill()


if __name__ == "__main__":
    run_scenarios("console_menu", lambda build, work: run(build, os.path.join(work, "node")),
                  closed_output)
