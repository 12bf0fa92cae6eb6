#!/usr/bin/env python3
"""A hostile peer against a real varnok node that honest nodes sync from.

Scenario:
1. Node A gets fixture branch "a" from the probe. A's per-IP inbound cap is 8, ten failed
   inbound sessions in a minute ban an address for 4 s, and its memory is sampled all along.
2. While floods run on handshaken connections (Tips with 280,000-pair locators in frames
   of about 10 MiB, Peers with 40,000 addresses, a million Pings from a peer that never
   reads its Pongs), a fresh node B bootstrapped with localhost:A syncs to A's tip.
3. Twenty GetBlocks in a row end that session: "disconnect ...: repeated overlapping
   GetBlocks requests" in A's log.
4. Malformed frames and wrong lengths, each on a new connection: a length of 0, a length
   above the pre-handshake cap, tag 12, a body with a byte left over, a wrong version in
   Hello, a Tx of 0 bytes after the handshake, a length promising more than is sent. A logs
   "inbound session ... ended: " lines; more zero lengths until A bans 127.0.0.1:
   "inbound reject <- ... (temp banned".
5. After the ban, more connections than the per-IP cap: "inbound reject <- ... (limits:".
6. A is still up: a new probe handshakes and gets a Pong once the ban has run out, item 3
   still answers with a4's hash, and A's resident memory stayed under 512 MiB (the peak is
   printed). A fresh node C bootstrapped with localhost:A also syncs to a4; B is still on a4.
"""
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, quit_all, require_network,  # noqa: E402
                            run_scenarios, sanitized, start_network_node, wait_until)
from p2p_probe import (GET_BLOCKS, HELLO, PEERS, PING, TIP, TX, Probe,  # noqa: E402
                       byte_string, fixture_blocks, fixture_hashes, frame, hello_body,
                       push_blocks, tip_body, varint)

RSS_BOUND_KIB = 512 * 1024

SYNC_WAIT = 90
HOSTILE_ENV = {
    "VARNOK_MAX_INBOUND_PER_IP": "8",
    "VARNOK_INB_FAIL3": "10",
    "VARNOK_INB_BAN3_SECS": "4",
    "VARNOK_INB_FAIL10": "1000",
    "VARNOK_HELLO_TIMEOUT_SECS": "3",
}


class RssSampler(threading.Thread):
    def __init__(self, node):
        super().__init__(daemon=True)
        self.node, self.peak, self.done = node, 0, threading.Event()

    def run(self):
        while not self.done.is_set() and self.node.proc.poll() is None:
            try:
                self.peak = max(self.peak, self.node.rss_kib())
            except (OSError, AssertionError):
                return
            time.sleep(0.1)


def send_for(sock, data, seconds):
    """Sends as much of `data` as the peer takes within `seconds`; the bytes sent."""
    sock.settimeout(0.5)
    sent, deadline = 0, time.monotonic() + seconds
    view = memoryview(data)
    while sent < len(data) and time.monotonic() < deadline:
        try:
            sent += sock.send(view[sent:sent + 65536])
        except socket.timeout:
            continue
        except OSError:
            break
    return sent


def flood(port, frames, seconds, read=True):
    """One handshaken connection sending `frames`; reading (and dropping) unless told not to."""
    p = Probe(port)
    if read:
        def drain():
            try:
                while True:
                    p.read_msg(seconds + 5)
            except Exception:
                pass
        threading.Thread(target=drain, daemon=True).start()
    try:
        return send_for(p.sock, frames, seconds)
    finally:
        if read:
            p.close()
        else:
            floods_kept.append(p)


floods_kept = []


def malformed_frames(hello):
    """(what, bytes) on a fresh connection; the ones after the Hello are sent after our own."""
    good_hello = frame(HELLO, hello_body(hello["version"], hello["network_id"],
                                         hello["genesis_hex"], None, hello["lock_id"],
                                         hello["deps_id"]))
    bad_version = frame(HELLO, hello_body(hello["version"] + 1, hello["network_id"],
                                          hello["genesis_hex"], None, hello["lock_id"],
                                          hello["deps_id"]))
    return [
        ("zero length", b"\x00\x00\x00\x00"),
        ("over the cap", struct.pack("<I", 65537) + b"\x00" * 64),
        ("tag 12", frame(12)),
        ("byte left over", struct.pack("<I", 2) + bytes([PING, 0])),
        ("wrong version", bad_version),
        ("empty tx", good_hello + frame(TX, byte_string(b""))),
        ("short body", struct.pack("<I", 100) + bytes([PING])),
    ]


def one_connection(port, data, close_early):
    """Sends the bytes on a new connection; waits until the node closes it unless told to
    close it first."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        try:
            s.sendall(data)
        except OSError:
            return
        if close_early:
            time.sleep(0.2)
            return
        try:
            while s.recv(65536):
                pass
        except OSError:
            pass
    finally:
        s.close()


def hostile(build, work):
    hashes = fixture_hashes()
    a = b = c = None
    sampler = None
    try:
        port_a = free_port()
        a = start_network_node(build, os.path.join(work, "a"), port_a, env=HOSTILE_ENV)
        require_network(a)
        sampler = RssSampler(a)
        sampler.start()
        push_blocks(port_a, fixture_blocks("a"))
        assert a.wait_status(lambda s: s["local_height"] == "4")["hash"] == hashes["a4"]
        probe = Probe(port_a)
        hello = probe.node_hello
        probe.close()

        long_locator = [(i, bytes([i % 251]) * 32) for i in range(280000)]
        tips = frame(TIP, tip_body(10 ** 9, b"\xee" * 32, long_locator)) * 6
        peers = frame(PEERS, varint(40000) + b"".join(
            byte_string(("127.0.0.1:%d" % (i % 65535 + 1)).encode()) for i in range(40000))) * 5
        pings = frame(PING) * 1000000
        threads = [threading.Thread(target=flood, args=args, daemon=True) for args in
                   ((port_a, tips, 30), (port_a, peers, 30), (port_a, pings, 30, False))]
        for t in threads:
            t.start()

        b = start_network_node(build, os.path.join(work, "b"), free_port(),
                               bootstrap="localhost:%d" % port_a)
        assert b.wait_status(lambda s: s["local_height"] == "4", SYNC_WAIT)["hash"] == hashes["a4"]
        for t in threads:
            t.join(60)

        getblocks = Probe(port_a)
        getblocks.send_raw(frame(GET_BLOCKS, varint(1)) * 20)
        a.wait_log(r"disconnect 127\.0\.0\.1:\d+: repeated overlapping GetBlocks requests")
        getblocks.close()

        for what, data in malformed_frames(hello):
            one_connection(port_a, data, what == "short body")
        for text in ("bad frame size", "variant index", "bytes remaining", "wrong version",
                     "bad tx size"):
            a.wait_log(r"inbound session 127\.0\.0\.1:\d+ ended: [^\n]*%s" % text)
        banned = r"inbound reject <- 127\.0\.0\.1:\d+ \(temp banned \d+s\)"
        for _ in range(20):
            if re.search(banned, a.log()):
                break
            one_connection(port_a, b"\x00\x00\x00\x00", False)
        a.wait_log(banned, 10)

        def handshakes():
            try:
                p = Probe(port_a, timeout=3)
                p.ping(3)
                p.close()
                return True
            except (OSError, EOFError, TimeoutError):
                return False
        wait_until(handshakes, 30, "a handshake after the ban")

        idle = []
        for _ in range(12):
            idle.append(socket.create_connection(("127.0.0.1", port_a), timeout=5))
        a.wait_log(r"inbound reject <- 127\.0\.0\.1:\d+ \(limits: inbound_total<= ")
        for s in idle:
            s.close()

        assert a.proc.poll() is None, "A died"
        assert a.status()["hash"] == hashes["a4"]
        c = start_network_node(build, os.path.join(work, "c"), free_port(),
                               bootstrap="localhost:%d" % port_a)
        assert c.wait_status(lambda s: s["local_height"] == "4", SYNC_WAIT)["hash"] == hashes["a4"]
        assert b.status()["hash"] == hashes["a4"]
        sampler.done.set()
        sampler.join(5)
        print("peak resident memory of the attacked node: %d KiB" % sampler.peak)
        bound = RSS_BOUND_KIB * (4 if sanitized(build) else 1)
        assert 0 < sampler.peak < bound, sampler.peak
        quit_all(a, b, c)
    finally:
        for p in floods_kept:
            p.close()
        kill_started(a, b, c)


if __name__ == "__main__":
    run_scenarios("e2e_hostile", hostile)
