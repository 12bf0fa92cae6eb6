#!/usr/bin/env python3
"""The acting menu items of the real varnok over pipes.

Scenario:
1. A lite node with a new wallet posts to channel "hello" with fee 0 (item 5): the OK line;
   item 19 lists it waiting in the pool; item 6 finds no message yet (it is not in a block)
   and prints @@CHANNEL_BEGIN@@ and @@CHANNEL_END@@ around the empty result.
2. Item 7's refusals: a recipient with "0x", an amount of letters, a balance too small.
3. After a restart with the password, item 19 still lists the pending message.
4. A post killed right after its OK line: after a restart item 19 lists it (the item was on
   disk before the node said it was queued).
5. Item 16 from a copy of the program with a fake varnok_payout beside it: Enter at the three
   prompts passes "--db ./varnok_db --wallet ./wallet.json --payout-file
   varnok_payout_latest.json" as six arguments; exit codes 0 and 3 give their report lines;
   the seed key is not in the tool's environment. A folder in the tool's place gives the
   "Failed to start" line; no tool gives the two "not found" lines.
"""
import os
import shutil
import stat
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import MENU_READY, SEED_KEY, Node, run_scenarios  # noqa: E402

PASSWORD = "Password1"
ADDR = r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n"
OTHER = "ab" * 32


def post_and_list(build, folder):
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        node.wait_for(ADDR)
        node.wait_for(MENU_READY)
        node.send("5\nhello\nhi there\n\n%s\n" % PASSWORD)
        node.wait_for(r"OK\. Message in channel 'hello' was queued \(fee = 0\)\.\n" + MENU_READY)
        node.send("19\n1\n\n")
        node.wait_for(r"\nPending operations \(latest 1 of 1\):\nPUB OUT mem_h=0 chan='hello' "
                      r"fee=0 \n    text=hi there\n" + MENU_READY)
        node.send("6\nhello\n\n")
        node.wait_for(r"@@CHANNEL_BEGIN@@ name_hex=68656c6c6f tip=0\n"
                      r"No messages found in channel 'hello'\.\n@@CHANNEL_END@@\n"
                      r"=== END CHANNEL ===\n" + MENU_READY)
        node.send("7\n0x%s\n" % OTHER[2:])
        node.wait_for(r"Invalid hex\.\n" + MENU_READY)
        node.send("7\n%s\nten\n" % OTHER)
        node.wait_for(r"Invalid amount\.\n" + MENU_READY)
        node.send("7\n%s\n1\n\n" % OTHER)
        node.wait_for(r"Not enough confirmed balance for this operation\. Required amount \+ fee: "
                      r"1 VRNK, available confirmed: 0 VRNK\. Lower the amount or fee, or wait "
                      r"for confirmations\.\n" + MENU_READY)
        assert PASSWORD not in node.out and PASSWORD not in node.err
        node.quit()
    finally:
        node.kill()

    pending_after_restart(build, folder, "hi there")


def pending_after_restart(build, folder, text):
    """The next start in the folder lists the post of `text` in 'hello' as pending."""
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite"})
    try:
        node.send("\n%s\n19\n\n\n0\n" % PASSWORD)
        node.wait_for(r"PUB OUT mem_h=0 chan='hello' fee=0 \n    text=" + text + "\n")
        assert node.wait_exit() == 0
    finally:
        node.kill()


def post_then_kill(build, folder):
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        node.wait_for(MENU_READY)
        node.send("5\nhello\nkept\n\n%s\n" % PASSWORD)
        node.wait_for(r"OK\. Message in channel 'hello' was queued \(fee = 0\)\.\n")
    finally:
        node.kill()

    pending_after_restart(build, folder, "kept")


FAKE_TOOL = """#!/bin/sh
printf '%s\\n' "$@" > args.txt
env > env.txt
exit $(cat code.txt)
"""


def payouts(build, work):
    bindir = os.path.join(work, "bin")
    os.makedirs(bindir)
    shutil.copy(os.path.join(build, "varnok"), os.path.join(bindir, "varnok"))
    folder = os.path.join(work, "payout")
    node = Node(bindir, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    tool = os.path.join(bindir, "varnok_payout")
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        node.wait_for(MENU_READY)

        node.send("16\n\n\n\n")
        node.wait_for(r"Payout binary not found: %s\nMake sure varnok_payout is built and placed "
                      r"next to varnok \(usually target/release\)\.\n" % tool + MENU_READY)

        os.makedirs(tool)
        node.send("16\n\n\n\n")
        node.wait_for(r"\u274c Failed to start varnok_payout: Permission denied")
        os.rmdir(tool)

        with open(tool, "w") as f:
            f.write(FAKE_TOOL)
        os.chmod(tool, stat.S_IRWXU)
        for code, line in [(3, "\u26a0 varnok_payout exited with code 3. Check its console output."),
                           (0, "\u2714 File payouts completed successfully (varnok_payout exited "
                               "with code 0).")]:
            with open(os.path.join(folder, "code.txt"), "w") as f:
                f.write(str(code))
            node.send("16\n\n\n\n")
            node.wait_for(r"Starting varnok_payout \.\.\.\n  --db          \./varnok_db\n"
                          r"  --wallet      \./wallet\.json\n"
                          r"  --payout-file varnok_payout_latest\.json\n\n")
            node.wait_for(line.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)"))
        with open(os.path.join(folder, "args.txt")) as f:
            assert f.read().split("\n")[:6] == ["--db", "./varnok_db", "--wallet", "./wallet.json",
                                                "--payout-file", "varnok_payout_latest.json"]
        with open(os.path.join(folder, "env.txt")) as f:
            env = f.read()
        assert "VARNOK_SEED_IPC_KEY_HEX" not in env and SEED_KEY not in env
        assert "VARNOK_NODE_MODE=lite" in env

        node.quit()
    finally:
        node.kill()


if __name__ == "__main__":
    run_scenarios("console_actions",
                  lambda build, work: post_and_list(build, os.path.join(work, "node")),
                  lambda build, work: post_then_kill(build, os.path.join(work, "killed")),
                  payouts)
