#!/usr/bin/env python3
"""The mining menu items of the real varnok over pipes, with a scripted pool on 127.0.0.1.

Two advanced nodes (port 0, UPnP answered "no", empty bootstrap answer, VARNOK_UPNP=0), each
with a new wallet, run side by side in folders of their own.

Scenario:
1. Node A: item 1 with 1 thread: the three start lines; log1 gets the start record
   "Solo mining started in background (threads=1). ..." and the job record "start job #1:
   secs=240, tries_cap=68719476736". Item 30 while it runs: "Status: running", "Threads: 1",
   the uptime, the rate text that matches `hps`, and @@SOLO_HASHRATE@@ status=running.
   (A keeps mining while node B runs steps 2 to 5.)
2. Node B: item 1 offers the logical CPU count that log1 reports as the thread default and
   starts with 1 thread; item 15 meanwhile gives the pool "already running" lines.
   Ctrl+C (SIGINT to its pid) writes the stop text on standard error and "⏹️ Solo mining
   stopped." follows within a few seconds; item 30 then says "stopped" with zeros.
3. Node B: item 1 again offers the count last used ([1]) and starts; item 24 prints its two
   lines and solo mining stops within a few seconds.
4. Node B: item 15 offers POOL_HOST (the scripted pool) as the default; the empty answer takes
   it; the login "0x0X" + 64 upper-case digits is sent lower-case. The pool checks the hello
   line byte for byte, sends a welcome and a job with an easy share target and a block target
   no hash meets, recomputes each submitted nonce's double SHA-256 over the 252-byte preimage
   and answers "accepted"; the share log line reaches log1. Meanwhile item 1 gives the
   "already running" lines and item 30 says "stopped". Item 24: its two lines, then
   "⏹️  Pool mining stopped." (two blanks) within a few seconds, and the pool sees the
   connection close.
5. Node B: item 15 again with an empty login sends the wallet's own address; Ctrl+C stops it
   the same way; item 0 exits with 0.
6. Node A: after the 60th second of its job log1 holds the "hashrate ≈ N H/s (last 1s, cancel
   job)" record (a block found meanwhile, about one per 4.3e9 hashes, starts a new job and the
   count again; its "Found block #h: hash" line must match the log's "Mined and broadcasted"
   record); item 24 stops it within a few seconds; item 30 says "stopped"; item 0.
7. For both nodes: neither the password, the seed phrase (opened from its seed box), the two
   private keys it gives nor the seed key appear on standard output, standard error or the
   log.
"""
import hashlib
import json
import os
import re
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (MENU_READY, SEED_KEY, WAIT, Node, open_seed_box,  # noqa: E402
                            run_scenarios)

PASSWORD = "Password1"
STOP_WAIT = 5  # seconds for a miner to notice its stop flag; it should take about one
OTHER = "c3" * 32

SOLO_STARTED = ("\u26cf\ufe0f  Solo mining started in the background.\nYou can now use the "
                "other menu items.\nChoose item 24 or press Ctrl+C to stop it.\n")
POOL_STARTED = ("\u26cf\ufe0f  Pitshare mining started.\nYou can now use the other menu "
                "items.\nChoose item 24 to stop it.\n")
STOP_SENT = ("\u23f3 Pool-mining stop command sent.\nMining will stop after the next stop-flag "
             "check.\n")
CTRL_C = "\n\u26cf\ufe0f  Ctrl+C received \u2014 stopping pool mining...\n"
SOLO_STOPPED = "\u23f9\ufe0f Solo mining stopped.\n"
POOL_STOPPED = "\u23f9\ufe0f  Pool mining stopped.\n"
STOPPED_RATE = ("=== Solo mining hashrate ===\nStatus: stopped\nHashrate: 0 H/s\n"
                "@@SOLO_HASHRATE@@ status=stopped hps=0 threads=0 uptime=0\n")

JOB = {
    "job_id": "job-1",
    "version": 536870912,
    "height": 7,
    "prev_hash_be_hex": "11" * 32,
    "timestamp": 1700000000,
    "target_be_hex": "00" * 31 + "01",  # no hash meets it: every submit is a share
    "extra_ascii32": "pitshare0test0extra0field0abc123",
    "miner_addr_hex32": "22" * 32,
    "merkle_tx_be_hex": "33" * 32,
    "merkle_pub_be_hex": "44" * 32,
    "merkle_priv_be_hex": "55" * 32,
    "share_target_be_hex": "00000" + "f" * 59,  # about one hash in a million
    "share_diff": 1.0,
}


FOUND = re.compile(r"Found block #(\d+): ([0-9a-f]{64})\n")


def lit(text):
    return re.escape(text)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def wait_log(folder, pattern, timeout=WAIT):
    rx = re.compile(pattern)
    deadline = time.monotonic() + timeout
    while True:
        path = os.path.join(folder, "log1")
        m = rx.search(read(path)) if os.path.exists(path) else None
        if m:
            return m
        if time.monotonic() > deadline:
            raise AssertionError("log1 has no %r; tail:\n%s" % (pattern, read(path)[-3000:]))
        time.sleep(0.2)


def rate_text(h):
    for unit, name in ((10 ** 9, "GH/s"), (10 ** 6, "MH/s"), (10 ** 3, "KH/s")):
        if h >= unit:
            return "%.2f %s" % (h / unit, name)
    return "%d H/s" % h


def preimage(job, nonce):
    b = bytes.fromhex
    return (struct.pack("<IQ", job["version"], job["height"]) + b(job["prev_hash_be_hex"]) +
            struct.pack("<Q", job["timestamp"]) + b(job["target_be_hex"]) +
            struct.pack("<Q", nonce) + job["extra_ascii32"].encode() +
            b(job["miner_addr_hex32"]) + b(job["merkle_tx_be_hex"]) +
            b(job["merkle_pub_be_hex"]) + b(job["merkle_priv_be_hex"]))


class ScriptedPool:
    """One session at a time: hello checked, welcome and job sent, every submit verified."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.cond = threading.Condition()
        self.hellos = []      # raw hello lines, one per session
        self.shares = []      # nonces of valid shares, all sessions
        self.faults = []      # anything the client sent wrong
        self.closed = 0       # sessions the client closed
        self.done = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            with conn:
                try:
                    self._session(conn)
                except (ConnectionResetError, BrokenPipeError):
                    pass  # a client closing with replies unread resets the connection
            with self.cond:
                self.closed += 1
                self.cond.notify_all()

    def _session(self, conn):
        conn.settimeout(0.2)
        buf = b""
        said_hello = False
        target = int(JOB["share_target_be_hex"], 16)
        while not self.done:
            try:
                chunk = conn.recv(4096)
            except socket.timeout:
                continue
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if not said_hello:
                    said_hello = True
                    with self.cond:
                        self.hellos.append(line + b"\n")
                        self.cond.notify_all()
                    conn.sendall(b'{"op":"welcome","session":"s1"}\n' +
                                 json.dumps({"op": "job", "job": JOB}).encode() + b"\n")
                    continue
                msg = json.loads(line)
                if msg.get("op") == "telemetry":
                    continue
                if list(msg) != ["nonce", "op"] or msg["op"] != "submit":
                    self._fault("unexpected line %r" % line)
                    continue
                nonce = msg["nonce"]
                h = hashlib.sha256(hashlib.sha256(preimage(JOB, nonce)).digest()).digest()
                if int.from_bytes(h, "big") > target:
                    self._fault("nonce %d is no share" % nonce)
                    continue
                with self.cond:
                    self.shares.append(nonce)
                    self.cond.notify_all()
                conn.sendall(b'{"op":"accepted","kind":"share","credit_diff1":1,'
                             b'"round_id":"r7"}\n')

    def _fault(self, text):
        with self.cond:
            self.faults.append(text)

    def wait(self, cond, timeout=WAIT):
        with self.cond:
            if not self.cond.wait_for(cond, timeout):
                raise AssertionError("pool: timed out; hellos=%r shares=%d faults=%r"
                                     % (self.hellos, len(self.shares), self.faults))

    def close(self):
        self.done = True
        self.thread.join(WAIT)
        self.sock.close()


def start_node(build, folder, extra_env=None):
    env = {"VARNOK_NODE_MODE": "advanced", "VARNOK_UPNP": "0",
           "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY}
    env.update(extra_env or {})
    node = Node(build, folder, env)
    node.send("0\nno\n\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
    node.wait_for(r"  Bootstrap peer \[Enter = peers\.txt\]: ")
    addr = node.wait_for(r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n").group(1)
    node.wait_for(MENU_READY)
    return node, addr


def secrets_of(build, node):
    boxes = re.findall(r"@@SEED_BOX@@ [^\n]*", node.out)
    assert boxes, "no seed box"
    phrase = open_seed_box(build, boxes[0])
    p = subprocess.run([os.path.join(build, "wallet_secret_keys")], input=phrase + "\n",
                       capture_output=True, text=True, timeout=WAIT)
    assert p.returncode == 0
    keys = p.stdout.split()
    assert len(keys) == 2 and all(len(k) == 64 for k in keys)
    return [PASSWORD, phrase, SEED_KEY] + keys + [k.upper() for k in keys]


def assert_no_secrets(build, node, folder):
    secrets = secrets_of(build, node)
    texts = {"stdout": node.out, "stderr": node.err}
    for name in ("log1", "log2"):
        if os.path.exists(os.path.join(folder, name)):
            texts[name] = read(os.path.join(folder, name))
    assert "log1" in texts
    for where, text in texts.items():
        for s in secrets:
            assert s not in text, "a secret in %s" % where


def solo_running_rate(node):
    """Item 30 until the miner has reported a rate; checks the lines and returns hps."""
    for _ in range(10):
        node.send("30\n")
        m = node.wait_for(r"=== Solo mining hashrate ===\nStatus: running\nThreads: 1\n"
                          r"Uptime: (\d+) seconds\n(?:Hashrate: ([^\n]+)\n)"
                          r"(To show real H/s, miner must report checked hashes to main\.\n)?"
                          r"@@SOLO_HASHRATE@@ status=running hps=(\d+) threads=1 "
                          r"uptime=(\d+)\n" + MENU_READY)
        hps = int(m.group(4))
        assert m.group(1) == m.group(5)
        if hps == 0:
            assert m.group(2) == "not available yet" and m.group(3)
            time.sleep(1)
            continue
        assert m.group(2) == rate_text(hps) and not m.group(3), m.group(0)
        return hps
    raise AssertionError("no solo hash rate reported")


def stop_within(node, pattern, how):
    start = time.monotonic()
    how()
    node.wait_for(pattern, STOP_WAIT)
    return time.monotonic() - start


def stop_with_ctrl_c(node, stopped_line):
    errs = node.err.count(CTRL_C)
    stop_within(node, lit(stopped_line), node.interrupt)
    # Standard error has its own pipe: its line may be read after the stop line.
    node._wait(lambda: node.err.count(CTRL_C) == errs + 1, WAIT)
    time.sleep(0.2)
    assert node.err.count(CTRL_C) == errs + 1, "one Ctrl+C, one stop text"


def node_b(build, folder, pool, own_a):
    node, addr = start_node(build, folder, {"POOL_HOST": "127.0.0.1:%d" % pool.port})
    try:
        # Solo, stopped by Ctrl+C.
        cpus = wait_log(folder, r"INFO  varnok \([^)]*\): Detected (\d+) logical CPUs\n").group(1)
        node.send("1\n1\n")
        node.wait_for(lit("How many mining threads to use? [%s]: " % cpus + SOLO_STARTED)
                      + MENU_READY)
        node.send("15\n")
        node.wait_for(lit("\u26cf\ufe0f  Pool mining is already running in the background.\n"
                          "To stop it, choose item 24.\n") + MENU_READY)
        solo_running_rate(node)
        stop_with_ctrl_c(node, SOLO_STOPPED)
        node.send("30\n")
        node.wait_for(lit(STOPPED_RATE) + MENU_READY)

        # Solo again, stopped by item 24.
        node.send("1\n\n")
        node.wait_for(lit("How many mining threads to use? [1]: " + SOLO_STARTED) + MENU_READY)
        solo_running_rate(node)
        stop_within(node, lit(STOP_SENT) + r"(?:.|\n)*?" + lit(SOLO_STOPPED),
                    lambda: node.send("24\n"))
        node.send("30\n")
        node.wait_for(lit(STOPPED_RATE) + MENU_READY)

        # Pool: POOL_HOST as the default, a prefixed upper-case login.
        node.send("15\n\n0x0X%s\n1\n" % OTHER.upper())
        node.wait_for(lit("Pool address (host:port) [127.0.0.1:%d]: Login (account, hex64) [%s]: "
                          "How many mining threads to use? [1]: " % (pool.port, addr)
                          + POOL_STARTED) + MENU_READY)
        pool.wait(lambda: len(pool.hellos) == 1)
        assert pool.hellos[0] == ('{"account":"%s","agent":"varnok-miner/0.3-setdiff",'
                                  '"op":"hello"}\n' % OTHER).encode(), pool.hellos[0]
        pool.wait(lambda: len(pool.shares) >= 3)
        wait_log(folder, r"INFO  varnok::pitshare_client \([^)]*\): pool connect -> "
                 r"127\.0\.0\.1:%d\n" % pool.port)
        wait_log(folder, r"pool session established: first job height=7 id=job-1\n")
        wait_log(folder, r"share accepted: \+1 diff1, round=r7\n")
        node.send("1\n")
        node.wait_for(lit("\u26cf\ufe0f  Mining is already running in the background.\nTo stop "
                          "it, choose item 24 or press Ctrl+C.\n") + MENU_READY)
        node.send("30\n")
        node.wait_for(lit(STOPPED_RATE) + MENU_READY)
        stop_within(node, lit(STOP_SENT) + r"(?:.|\n)*?" + lit(POOL_STOPPED),
                    lambda: node.send("24\n"))
        pool.wait(lambda: pool.closed == 1, STOP_WAIT)
        assert len(set(pool.shares)) == len(pool.shares), "a share sent twice"

        # Pool again: the wallet's own address as the login; Ctrl+C stops it.
        node.send("15\n\n\n\n")
        node.wait_for(lit("How many mining threads to use? [1]: " + POOL_STARTED) + MENU_READY)
        pool.wait(lambda: len(pool.hellos) == 2)
        assert pool.hellos[1] == ('{"account":"%s","agent":"varnok-miner/0.3-setdiff",'
                                  '"op":"hello"}\n' % addr).encode()
        stop_with_ctrl_c(node, POOL_STOPPED)
        pool.wait(lambda: pool.closed == 2, STOP_WAIT)
        assert not pool.faults, pool.faults
        assert addr != own_a

        node.quit()
        assert_no_secrets(build, node, folder)
    finally:
        node.kill()


def all_scenarios(build, work):
    folder_a = os.path.join(work, "solo")
    pool = ScriptedPool()
    node, addr = start_node(build, folder_a)
    try:
        node.send("1\n1\n")
        node.wait_for(lit(SOLO_STARTED) + MENU_READY)
        started = time.monotonic()
        wait_log(folder_a, r"INFO  varnok \([^)]*\): Solo mining started in background "
                 r"\(threads=1\)\. Stop: menu item 24 or Ctrl\+C\n")
        wait_log(folder_a, r"INFO  varnok::miner \([^)]*\): start job #1: secs=240, "
                 r"tries_cap=68719476736\n")
        solo_running_rate(node)

        node_b(build, os.path.join(work, "pool"), pool, addr)

        # The monitor logs the rate on its 60th tick of a job. A found block (about one in
        # 4.3e9 hashes, so now and then within a minute) ends the job and starts the count
        # again with the next one.
        hashrate = (r"INFO  varnok::miner \([^)]*\): hashrate \u2248 (\d+) H/s "
                    r"\(last 1s, cancel job\)\n")
        while True:
            found = FOUND.findall(node.out)
            left = started + 60 * (len(found) + 1) + WAIT - time.monotonic()
            try:
                m = wait_log(folder_a, hashrate, min(max(left, 1), 5))
                break
            except AssertionError:
                if left <= 0:
                    raise
        assert int(m.group(1)) > 0
        log = read(os.path.join(folder_a, "log1"))
        for height, block in FOUND.findall(node.out):
            assert "Mined and broadcasted block #%s %s\n" % (height, block) in log
        stop_within(node, lit(STOP_SENT) + r"(?:.|\n)*?" + lit(SOLO_STOPPED),
                    lambda: node.send("24\n"))
        node.send("30\n")
        node.wait_for(lit(STOPPED_RATE) + MENU_READY)
        node.quit()
        assert len(FOUND.findall(node.out)) == node.out.count("Found block")
        assert_no_secrets(build, node, folder_a)
    finally:
        node.kill()
        pool.close()


if __name__ == "__main__":
    run_scenarios("console_mining", all_scenarios)
