#!/usr/bin/env python3
"""Start-up of the real varnok over pipes, as the desktop application runs it.

Scenario:
1. Lite mode from VARNOK_NODE_MODE, a mode file saying "advanced": the node starts lite
   (no port or UPnP question) and the mode file then says "lite". With the seed key set, a new
   wallet is created: two seed boxes, both opening to the same 12-word phrase, which never
   appears in clear on standard output; the ready screen's address equals the one
   @@WALLET_ADDR@@ line. Item 3 prints @@STATUS@@ for the genesis-only chain; item 0 exits 0.
2. The same folder again: the existing wallet is unlocked with its password, no seed warning,
   the same address; item 14 exits 0.
3. No mode anywhere: the choice screen; answer 1 (advanced), port 0, an invalid UPnP answer
   that is asked again, then "no"; the mode file says "advanced"; item 0 exits 0.
4. Advanced mode with the port already taken: the in-use lines on standard error, "Node did
   not start", the Enter wait, exit code 1, and no chain folder created.
5. A wallet that cannot be opened (a foreign encrypted file): the error on standard error and
   exit code 1.
6. Any command-line argument ("--help", "-h", "help", an empty one, several): one line on
   standard error saying the program takes no options and reads its settings from the
   environment, nothing on standard output, exit code 2, and the folder (also the log
   folder) left empty, whatever the standard input holds.
"""
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import MENU_READY, SEED_KEY, Node, open_seed_box, run_scenarios  # noqa: E402,E501

PASSWORD = "Password1"
ADDR = r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n"


def read(path):
    with open(path) as f:
        return f.read()


def lite_new_wallet(build, folder):
    os.makedirs(folder)
    with open(os.path.join(folder, "varnok_node_mode.cfg"), "w") as f:
        f.write("advanced\n")
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite", "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        shown = node.wait_for(r"  Your address: ([0-9a-f]{64})\n").group(1)
        addr = node.wait_for(ADDR).group(1)
        assert addr == shown
        node.wait_for(r"  Startup complete\. Choose a command below\.\n" + MENU_READY)
        out = node.out
        assert "P2P listen port" not in out and "INCOMING P2P CONNECTIONS" not in out
        assert "  Mode:              Lite wallet node\n" in out
        assert out.count("@@WALLET_ADDR@@") == 1
        assert "IMPORTANT: SAVE YOUR VARNOK SEED PHRASE" in out
        boxes = re.findall(r"@@SEED_BOX@@ [^\n]*", out)
        assert len(boxes) == 2, boxes
        phrases = {open_seed_box(build, b) for b in boxes}
        assert len(phrases) == 1
        phrase = phrases.pop()
        assert len(phrase.split()) == 12
        assert phrase not in out and phrase not in node.err
        assert phrase not in read(os.path.join(folder, "log1"))
        assert read(os.path.join(folder, "varnok_node_mode.cfg")) == "lite\n"
        assert "No peer provided, running standalone" in read(os.path.join(folder, "log1"))

        node.send("3\n")
        m = node.wait_for(r"Height: 0/0\nSync:   synced\nNetwork tip source: unknown yet\n"
                          r"Hash:   ([0-9a-f]{64})\nTarget: [0-9a-f]{64}\nVersion: 536870912\n"
                          r"@@STATUS@@ local_height=0 network_height=0 blocks_left=0 synced=1 "
                          r"peer_tips=0 best_peer= hash=([0-9a-f]{64})\n")
        assert m.group(1) == m.group(2)
        node.send("0\n")
        node.wait_for(r"> Exit\.\n")
        assert node.wait_exit() == 0
        return addr
    finally:
        node.kill()


def restart_existing(build, folder, addr):
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite"})
    try:
        node.send("\n%s\n" % PASSWORD)
        node.wait_for(r"@@PROMPT_WALLET_PASSWORD_UNLOCK@@\n")
        assert node.wait_for(ADDR).group(1) == addr
        node.wait_for(MENU_READY)
        assert "IMPORTANT: SAVE YOUR VARNOK SEED PHRASE" not in node.out
        node.send("14\n")
        node.wait_for(r"Done: wallet locked\. A password will be required at the next startup\.\n")
        assert node.wait_exit() == 0
    finally:
        node.kill()


def advanced_choice(build, folder):
    node = Node(build, folder, {"VARNOK_SEED_IPC_KEY_HEX": SEED_KEY})
    try:
        node.send("1\n0\n3\nno\n\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
        node.wait_for(r"CHOOSE NODE MODE")
        node.wait_for(r"  Select mode \[1/2\]: ")
        node.wait_for(r"  Mode:              Advanced node\n  P2P listen port \[1111\]: ")
        node.wait_for(r"INCOMING P2P CONNECTIONS.*\n.*\n  Listen port:       0\n")
        node.wait_for(r"  Select \[1=yes, 2=no; default 2\]: "
                      r"Invalid input\. Type 1 for Yes or 2 for No\.\n"
                      r"  Select \[1=yes, 2=no; default 2\]:   Port forwarding:   disabled\n"
                      r"  Bootstrap peer \[Enter = peers\.txt\]: ")
        node.wait_for(ADDR)
        node.wait_for(MENU_READY)
        assert read(os.path.join(folder, "varnok_node_mode.cfg")) == "advanced\n"
        node.quit()
    finally:
        node.kill()


def port_in_use(build, folder):
    taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    taken.bind(("0.0.0.0", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    node = Node(build, folder, {"VARNOK_NODE_MODE": "advanced"})
    try:
        node.send("%d\n" % port)
        node.wait_for(r"Node did not start\. Choose another P2P port and try again\.\n\n"
                      r"Press Enter to close the window\.\.\.\n")
        node.wait_err("\u274c P2P port %d is already in use on this IP/device.\n" % port)
        hint = "Change the port, for example to %d, %d, %d, or another free port." % (
            min(port + 1, 65535), min(port + 2, 65535), min(port + 10, 65535))
        node.wait_err(hint)
        assert "INCOMING P2P CONNECTIONS" not in node.out
        node.send("\n")
        assert node.wait_exit() == 1
        assert not os.path.exists(os.path.join(folder, "varnok_db"))
    finally:
        node.kill()
        taken.close()


def wallet_error(build, folder):
    os.makedirs(folder)
    with open(os.path.join(folder, "wallet.json"), "w") as f:
        f.write('{"format": "some-other-wallet"}')
    node = Node(build, folder, {"VARNOK_NODE_MODE": "lite"})
    try:
        node.send("\n")
        node.wait_err("Wallet initialization error: ")
        assert node.wait_exit() == 1
        assert "@@WALLET_ADDR@@" not in node.out
    finally:
        node.kill()


USAGE = ("varnok takes no command-line options; its settings are environment variables "
         "(VARNOK_*, see the README).\n")


def arguments(build, work):
    for args in (["--help"], ["-h"], ["help"], [""], ["--port", "2000"]):
        folder = os.path.join(work, "args")
        os.makedirs(folder)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
        env.update(VARNOK_NODE_MODE="lite", VARNOK_LOG_DIR=folder)
        p = subprocess.run([os.path.join(build, "varnok")] + args, cwd=folder, env=env,
                           input=b"\n1\n%s\n%s\n" % (PASSWORD.encode(), PASSWORD.encode()),
                           capture_output=True, timeout=30)
        assert (p.returncode, p.stdout, p.stderr.decode()) == (2, b"", USAGE), (args, p)
        assert os.listdir(folder) == [], (args, os.listdir(folder))
        os.rmdir(folder)


def all_scenarios(build, work):
    addr = lite_new_wallet(build, os.path.join(work, "lite"))
    restart_existing(build, os.path.join(work, "lite"), addr)
    advanced_choice(build, os.path.join(work, "advanced"))
    port_in_use(build, os.path.join(work, "busy"))
    wallet_error(build, os.path.join(work, "badwallet"))
    arguments(build, work)


if __name__ == "__main__":
    run_scenarios("console_startup", all_scenarios)
