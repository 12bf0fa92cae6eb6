#!/usr/bin/env python3
"""The command layer's answers to the real varnok of this build, through varnok_app_headless:
the cases where an answer could be read by the wrong question or the wrong command.

Scenario:
1. Restore: a phrase with a wrong last word is refused; the page's retry sends wallet_restore
   again (answered "mnemonic", nothing written) and the corrected phrase, pasted one word a
   line, restores the wallet. In a second folder, after a refused phrase, wallet_create is
   refused without writing, a new node_start asks the choice again and a wallet is created.
2. Create: a new password against the node's rule is refused and never reaches the node (a
   wrapper records what it reads); the next password is "ready", and after a restart the
   wallet unlocks with it.
3. Full disk: the wallet folder on a full tmpfs in a mount namespace of the node's own (skipped
   where none can be made): wallet_password fails with the node's "Failed to save wallet.json:
   ... No space left on device" line.
4. Menu tail: N mixed commands sent back to back (VARNOK_MENU_TAIL_N, default 200); none
   carries another command's lines.
5. Stop, then start: an advanced node mines solo, stops, and once its miner has ended a new
   start starts mining (VARNOK_STOP_START_ROUNDS rounds, default 2).
6. A request nested 90,000 deep is refused; the program answers the next call.
"""
import fcntl
import json
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "node", "tests", "functional"))
from console_driver import NETWORK_ENV, free_port, run_scenarios, wait_until  # noqa: E402
from headless_session_test import Headless, children_in  # noqa: E402

PASSWORD = "Password1"
GOOD = " ".join(["abandon"] * 11 + ["about"])
BAD = " ".join(["abandon"] * 12)
REFUSED_PHRASE = "Invalid seed phrase. Check the words and try again."
HEX64 = re.compile(r"^[0-9a-f]{64}$")
WAIT = 60

# Passes standard input on to the real node and records every line it read.
RECORDER = """#!/usr/bin/env python3
import os, subprocess, sys
child = subprocess.Popen([os.environ['VARNOK_REAL_NODE']], stdin=subprocess.PIPE)
with open(os.environ['VARNOK_STDIN_LOG'], 'ab', buffering=0) as log:
    for line in sys.stdin.buffer:
        log.write(line)
        try:
            child.stdin.write(line)
            child.stdin.flush()
        except BrokenPipeError:
            break
sys.exit(child.wait())
"""

# Runs the real node with its working folder on a tmpfs of its own (the test fills it once the
# node has opened its chain database).
FULL_DISK = """#!/bin/sh
exec unshare -rm sh -c '
    mount -t tmpfs -o size=32m tmpfs "$PWD" || exit 97
    cd "$PWD" && : > peers.txt && : > peersnc.txt
    exec "$VARNOK_REAL_NODE"'
"""


def start(app, wallet, folder, exe=None, mode="lite", port=""):
    os.makedirs(folder, exist_ok=True)
    for name in ("peers.txt", "peersnc.txt"):
        open(os.path.join(folder, name), "a").close()
    return app.call("node_start", {"id": wallet, "exe": exe or os.path.join(app.build, "varnok"),
                                   "cwd": folder, "port": port, "peer": "", "mode": mode,
                                   "portForwarding": False})


def database_free(folder):
    """True once no process holds the chain database's lock in `folder`. A process whose main
    thread has gone can still hold it while its other threads end, so its working folder alone
    does not say the database is free."""
    with open(os.path.join(folder, "varnok_db", "LOCK"), "rb+") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            return False
        fcntl.lockf(f, fcntl.LOCK_UN)
        return True


def script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


def full_disk_possible(work):
    probe = os.path.join(work, "mount-probe")
    os.makedirs(probe, exist_ok=True)
    r = subprocess.run(["unshare", "-rm", "sh", "-c", 'mount -t tmpfs tmpfs "%s"' % probe],
                       capture_output=True, timeout=WAIT)
    return r.returncode == 0


def open_app(build, work):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
    env.update({k: v for k, v in NETWORK_ENV.items()
                if k not in ("VARNOK_NODE_MODE", "VARNOK_SEED_IPC_KEY_HEX")})
    env["VARNOK_LOG_DIR"] = work
    env["VARNOK_REAL_NODE"] = os.path.join(build, "varnok")
    env["VARNOK_STDIN_LOG"] = os.path.join(work, "stdin.log")
    app = Headless(build, env)
    app.build = build
    return app


def restore(build, work):
    app = open_app(build, work)
    try:
        assert start(app, 1, os.path.join(work, "r1"))["value"] == "choice"
        assert app.ok("wallet_restore") == "mnemonic"
        assert app.fails("wallet_mnemonic", {"words": BAD}) == REFUSED_PHRASE
        # The page's retry: the node still waits for the phrase.
        assert app.ok("wallet_restore") == "mnemonic"
        assert app.ok("wallet_mnemonic", {"words": "\n".join(GOOD.split()) + "\n"}) == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        assert HEX64.match(app.ok("node_address"))
        assert app.ok("node_seed", {"password": PASSWORD}) == GOOD

        # A refused phrase, then Back and Create: the node is started again for the choice.
        assert app.ok("node_stop") is None
        r2 = os.path.join(work, "r2")
        assert start(app, 1, r2)["value"] == "choice"
        assert app.ok("wallet_restore") == "mnemonic"
        assert app.fails("wallet_mnemonic", {"words": "\tabandon  " + BAD[8:]}) == REFUSED_PHRASE
        assert app.fails("wallet_create") == ("The node is waiting for a seed phrase; start it "
                                             "again to create a new wallet.")
        assert start(app, 1, r2)["value"] == "choice"
        assert app.ok("wallet_create") == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        phrase = app.ok("node_seed", {"password": PASSWORD})
        assert len(phrase.split()) == 12 and phrase != GOOD, phrase
        assert app.finish() == 0
    finally:
        app.kill()
    print("restore: a refused phrase, then the corrected one restores; Back then Create creates")


def create(build, work):
    app = open_app(build, work)
    recorder = script(os.path.join(work, "recorder"), RECORDER)
    folder = os.path.join(work, "c1")
    try:
        assert start(app, 1, folder, recorder)["value"] == "choice"
        assert app.ok("wallet_create") == "create"
        for weak in ("Short1", "nocapitals1"):
            assert app.fails("wallet_password", {"pw": weak}) == \
                "The password was not accepted. Try again."
        assert app.ok("wallet_password", {"pw": "FirstPass1"}) == "ready"
        with open(os.path.join(work, "stdin.log"), "rb") as f:
            read = f.read().decode().split("\n")
        assert "Short1" not in read and "nocapitals1" not in read, read
        assert read.count("FirstPass1") == 2, read
        assert app.ok("node_stop") is None
        # The stop ends the recorder; the node under it ends at the end of its input, and only
        # then is its chain free for the next start.
        wait_until(lambda: not children_in({folder}) and database_free(folder), WAIT,
                   "the recorded node's end")
        again = start(app, 1, folder)
        assert again.get("value") == "unlock", again
        assert app.ok("wallet_password", {"pw": "FirstPass1"}) == "ready"
        assert app.finish() == 0
    finally:
        app.kill()
    print("create: a weak password is refused before it is written; the next one protects "
          "the wallet")


def full_disk(build, work):
    if not full_disk_possible(work):
        print("full disk: skipped (no mount namespace can be made here)")
        return
    app = open_app(build, work)
    wrapper = script(os.path.join(work, "full-disk"), FULL_DISK)
    try:
        folder = os.path.join(work, "f1")
        assert start(app, 1, folder, wrapper)["value"] == "choice"
        assert app.ok("wallet_create") == "create"
        node = [p for p in children_in({folder}) if os.readlink("/proc/%d/exe" % p).endswith(
            "/varnok")]
        assert len(node) == 1, node
        try:
            with open("/proc/%d/cwd/filler" % node[0], "wb") as f:
                while True:
                    f.write(b"\0" * 65536)
        except OSError:
            pass
        err = app.fails("wallet_password", {"pw": PASSWORD})
        assert err.startswith("Failed to save wallet.json: ") and \
            "No space left on device" in err, err
        assert app.finish() == 0
    finally:
        app.kill()
    print("full disk:", err)


# Each command with a check that its answer holds nothing of another's.
MIXED = [
    ("node_status", {}, lambda v: v["localHeight"] == 0 and HEX64.match(v["hash"]) and
     v["version"] and "VARNOK" not in json.dumps(v)),
    ("node_peers", {}, lambda v: v["outgoing"] == 0 and v["incoming"] == 0 and
     not re.search(r"(^|\n)\d+\) |VARNOK", v["text"])),
    ("mining_stop", {}, lambda v: v == "Mining is not running now."),
    ("node_balance", {}, lambda v: v == {"available": 0, "pending": 0, "pendingLeft": 0,
                                         "locked": 0, "lockedLeft": 0, "total": 0}),
    ("node_wallet_ops", {"tab": "all", "limit": 5}, lambda v: v == []),
    ("mining_solo_hashrate", {}, lambda v: v["status"] == "stopped" and v["hps"] == 0),
    ("node_my_channels", {}, lambda v: v == []),
]


def menu_tail(build, work):
    n = int(os.environ.get("VARNOK_MENU_TAIL_N", "200"))
    app = open_app(build, work)
    try:
        assert start(app, 1, os.path.join(work, "m1"))["value"] == "choice"
        assert app.ok("wallet_create") == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        calls = [MIXED[i % len(MIXED)] for i in range(n)]
        # All at once: each command starts the moment the one before has answered.
        text = "".join(json.dumps({"cmd": c, "args": a}) + "\n" for c, a, _ in calls)
        app.proc.stdin.write(text.encode())
        app.proc.stdin.flush()
        started = time.monotonic()
        foreign = []
        for cmd, _, clean in calls:
            answer = app.answers.get(timeout=WAIT)
            if not answer.get("ok") or not clean(answer["value"]):
                foreign.append((cmd, answer))
        seconds = time.monotonic() - started
        assert app.finish() == 0
    finally:
        app.kill()
    print("menu tail: %d of %d back-to-back commands carried another command's lines "
          "(%.1f s)" % (len(foreign), n, seconds))
    assert not foreign, foreign[:5]


def stop_start(build, work):
    rounds = int(os.environ.get("VARNOK_STOP_START_ROUNDS", "2"))
    app = open_app(build, work)
    started = 0
    try:
        word = start(app, 1, os.path.join(work, "s1"), mode="advanced", port=str(free_port()))
        assert word["value"] == "choice", word
        assert app.ok("wallet_create") == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        for _ in range(rounds):
            assert app.ok("mining_start_solo", {"threads": 1}) == "Solo mining started."
            seen = len(app.lines())
            assert app.ok("mining_stop") == "Mining stop command sent."
            # The miner ends on its own time and says so; nothing is asked of the node meanwhile.
            deadline = time.monotonic() + WAIT
            while not any("Solo mining stopped." in line for line in app.lines()[seen:]):
                assert time.monotonic() < deadline, "the miner did not stop"
                time.sleep(0.05)
            if app.ok("mining_start_solo", {"threads": 1}) == "Solo mining started.":
                started += 1
            assert app.ok("mining_solo_hashrate")["status"] == "running"
            assert app.ok("mining_stop") == "Mining stop command sent."
            deadline = time.monotonic() + WAIT
            while app.ok("mining_solo_hashrate")["status"] != "stopped":
                assert time.monotonic() < deadline, "the miner did not stop"
                time.sleep(0.1)
        assert app.finish() == 0
    finally:
        app.kill()
    print("stop then start: mining started %d of %d times" % (started, rounds))
    assert started == rounds


def deep_request(build, work):
    app = open_app(build, work)
    try:
        deep = '{"cmd":"node_status","args":' + "[" * 90000 + "]" * 90000 + "}"
        answer = app.send_line(deep)
        assert answer == {"ok": False,
                          "error": "request refused: nested deeper than 8 levels"}, answer
        assert app.ok("node_running") is False
        assert app.finish() == 0
    finally:
        app.kill()
    print("deep request: refused, the program goes on")


if __name__ == "__main__":
    run_scenarios("headless_driver", restore, create, full_disk, menu_tail, stop_start,
                  deep_request)
