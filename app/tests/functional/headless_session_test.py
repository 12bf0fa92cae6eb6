#!/usr/bin/env python3
"""One wallet's life through varnok_app_headless against the real varnok of this build.

Scenario:
1. Node B, a plain advanced varnok on a free port, is the network. Before any node, an
   unknown name, a line that is not JSON and a missing argument are answered as failures.
2. The headless program starts wallet 1 as an advanced node on a free port (UPnP answered no,
   bootstrap localhost:B): "choice"; wallet_create gives "create", wallet_password "ready";
   node_address is the address pending_address gave.
3. node_status, node_balance (all 0), node_peers (one outgoing peer, waited for),
   node_my_channels ([]), node_read_channel of an empty channel.
4. A channel name the node would refuse is answered with the node's refusal and writes
   nothing: the node keeps running. node_write_channel with fee 0 is queued, and B's pending
   pool holds the post (asked over the peer protocol).
5. node_send_coins of 1 VRNK is refused for the balance with the reply classification's text.
6. node_seed with a wrong password is refused; with the right one it gives the phrase, which
   no event ever carried.
7. mining_start_solo 1; a second start is answered "Mining is already running." without
   writing its thread count; mining_solo_hashrate "running", mining_stop.
8. node_stop; wallet 1 restarted (lite) in its folder asks "unlock": a wrong password is
   refused, the right one gives the same address.
9. Wallet 2 in a new folder restores the phrase: the same address.
10. End of input: the program exits with 0 and no node child is left.
"""
import json
import os
import queue
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "node", "tests", "functional"))
from console_driver import (NETWORK_ENV, free_port, require_network,  # noqa: E402
                            run_scenarios, start_network_node, wait_until)
from p2p_probe import pool_pubs  # noqa: E402

PASSWORD = "Password1"
POST = "hello from the headless app"
WAIT = 60  # seconds for any one answer; generous for a loaded machine
HEX64 = re.compile(r"^[0-9a-f]{64}$")


class Headless:
    """varnok_app_headless with its answers and events read on a thread of their own."""

    def __init__(self, build, env):
        self.proc = subprocess.Popen(
            [os.path.join(build, "varnok_app_headless")], env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        self.answers = queue.Queue()
        self.events = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            msg = json.loads(raw.decode("utf-8"))
            if "event" in msg:
                with self.lock:
                    self.events.append(msg)
            else:
                self.answers.put(msg)

    def call(self, cmd, args=None, timeout=WAIT):
        return self.send_line(json.dumps({"cmd": cmd, "args": args or {}}), timeout)

    def send_line(self, line, timeout=WAIT):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        try:
            return self.answers.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no answer to %s within %ds" % (line, timeout))

    def ok(self, cmd, args=None, timeout=WAIT):
        a = self.call(cmd, args, timeout)
        assert a.get("ok") is True, "%s %s: %s" % (cmd, args, a)
        return a["value"]

    def fails(self, cmd, args=None, timeout=WAIT):
        a = self.call(cmd, args, timeout)
        assert a.get("ok") is False, "%s %s: %s" % (cmd, args, a)
        return a["error"]

    def lines(self):
        with self.lock:
            return [e["payload"]["text"] for e in self.events if e["event"] == "node://line"]

    def finish(self):
        self.proc.stdin.close()
        code = self.proc.wait(WAIT)
        self.reader.join(WAIT)
        return code

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, 9)
            self.proc.wait(WAIT)


def children_in(folders):
    """Pids of processes whose working folder is one of `folders`."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd in folders:
            found.append(int(pid))
    return found


def node_start(app, wallet, folder, mode="lite", port="", peer=""):
    os.makedirs(folder, exist_ok=True)
    for name in ("peers.txt", "peersnc.txt"):
        open(os.path.join(folder, name), "a").close()
    return app.call("node_start", {"id": wallet, "exe": os.path.join(app.build, "varnok"),
                                   "cwd": folder, "port": port, "peer": peer, "mode": mode,
                                   "portForwarding": False})


def session(build, work):
    port_a, port_b = free_port(), free_port()
    b = start_network_node(build, os.path.join(work, "b"), port_b)
    app = None
    try:
        require_network(b)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
        env.update({k: v for k, v in NETWORK_ENV.items()
                    if k not in ("VARNOK_NODE_MODE", "VARNOK_SEED_IPC_KEY_HEX")})
        env["VARNOK_SELF_ADDR"] = "localhost:%d" % port_a
        env["VARNOK_LOG_DIR"] = work
        app = Headless(build, env)
        app.build = build
        w1, w2 = os.path.join(work, "w1"), os.path.join(work, "w2")

        assert app.call("node_Stop") == {"ok": False, "error": "Command node_Stop not found"}
        assert app.send_line("not json")["ok"] is False
        assert app.fails("node_read_channel", {"name": "x"}) == (
            "invalid args `n` for command `node_read_channel`: command node_read_channel missing "
            "required key n")
        assert app.ok("node_running") is False

        a = node_start(app, 1, w1, "advanced", str(port_a), "localhost:%d" % port_b)
        assert a == {"ok": True, "value": "choice"}, a
        assert app.ok("wallet_create") == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        addr = app.ok("pending_address")
        assert HEX64.match(addr), addr
        assert app.ok("node_address") == addr

        status = app.ok("node_status")
        assert list(status)[:3] == ["height", "localHeight", "networkHeight"], status
        assert status["localHeight"] == 0, status
        balance = app.ok("node_balance")
        assert balance == {"available": 0, "pending": 0, "pendingLeft": 0, "locked": 0,
                           "lockedLeft": 0, "total": 0}, balance
        wait_until(lambda: app.ok("node_peers")["outgoing"] >= 1, WAIT, "an outgoing peer")
        assert "localhost:%d" % port_b in app.ok("node_peers")["text"]
        assert app.ok("node_my_channels") == []
        assert app.ok("node_read_channel", {"name": "news", "n": 5}) == {"tip": 0, "rows": []}

        # Refused before anything is written: the fee "0" would otherwise run item 0 (exit).
        err = app.fails("node_write_channel", {"name": "Bad!", "text": "x", "fee": "0",
                                               "password": PASSWORD})
        assert err == ("The node rejected it: Invalid channel name. Only [a-z0-9], length "
                       "1..32, is allowed."), err
        assert app.ok("node_running") is True
        queued = app.ok("node_write_channel", {"name": "news", "text": POST, "fee": "0",
                                               "password": PASSWORD})
        assert queued == "OK. Message in channel 'news' was queued (fee = 0).", queued
        wait_until(lambda: any(POST.encode() in raw for raw in pool_pubs(port_b)), WAIT,
                   "the post in B's pending pool")

        err = app.fails("node_send_coins", {"to": "ab" * 32, "amount": "1", "fee": "0",
                                            "password": PASSWORD})
        assert err == ("Not enough balance for this operation. Lower the amount or fee, or wait "
                       "until coins/rewards get confirmations."), err

        assert app.fails("node_seed", {"password": "Wrong1234"}) == \
            "Wrong wallet password. Try again."
        phrase = app.ok("node_seed", {"password": PASSWORD})
        assert len(phrase.split()) in (12, 24), phrase
        assert not any(phrase in line or "SEED_BOX" in line for line in app.lines())

        started = app.ok("mining_start_solo", {"threads": 1})
        assert started == "Solo mining started.", started
        # While it runs, the thread count "5" would post a message: nothing is written.
        assert app.ok("mining_start_solo", {"threads": 5}) == "Mining is already running."
        rate = app.ok("mining_solo_hashrate")
        assert rate["status"] == "running" and rate["threads"] == 1, rate
        stopped = app.ok("mining_stop")
        assert stopped == "Mining stop command sent.", stopped

        assert app.ok("node_stop") is None
        assert app.ok("node_running") is False
        assert node_start(app, 1, w1)["value"] == "unlock"
        assert app.fails("wallet_password", {"pw": "Wrong1234"}) == "Wrong password. Try again."
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        assert app.ok("node_address") == addr

        assert node_start(app, 2, w2)["value"] == "choice"
        assert app.ok("wallet_restore") == "mnemonic"
        assert app.ok("wallet_mnemonic", {"words": "  %s\n" % phrase}) == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        assert app.ok("pending_address") == addr
        assert app.ok("node_set_active", {"id": 2}) is None
        assert app.ok("node_address") == addr

        assert app.finish() == 0
        assert children_in({w1, w2}) == []
    finally:
        if app:
            app.kill()
        b.kill()


if __name__ == "__main__":
    run_scenarios("headless_session", session)
