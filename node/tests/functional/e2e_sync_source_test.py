#!/usr/bin/env python3
"""Sync sources that hang up, relay ahead of their chunk, or send garbage, against a real node.

1. Liars that hang up: node A at genesis, honest node B at a4 in A's peers.txt. Liars (probes,
   on one IP and then on three) announce height 1,000,000 with A's own locator, so A takes
   one as its source and asks it for blocks; the liar never sends one, hangs up 0.1 s before
   the stall time (4 s) has passed since A asked, and is back 0.05 s later from a new port.
   A source that leaves without a block fails like a stalled one, cooled down by its IP, and
   the next source gets its whole stall time: A holds a4 within 2 stall times of the first
   liar's Tip, within k + 1 with liars on k IPs, and logs "sync: source ... left without
   delivering a block, failure=1" (or, noticed late, the watchdog's line) once per IP.
2. A block ahead of the chunk: a probe serving a1..a4 answers A's first GetBlocks with a4
   first (a new block relayed before the chunk), then a1..a3 and the chunk's closing Tip.
   a4 does not connect yet, which is no fault of the source: A asks again and holds a4 within
   5 s, with no "reject block" line.
3. Garbage: A at a2; one connection sends b2 (its parent b1 is not stored) 400 times, another
   a3 with a wrong nonce (bad proof of work) as often. Each is cut off after a few blocks with
   one "reject block" line and one "disconnect" line; the database folder does not grow.
   Coming back again and again, the sender is banned ("inbound reject <- ... (temp banned").
"""
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            start_network_node, wait_until)
from p2p_probe import (BLOCK, GET_BLOCKS, TIP, Probe, Reader, fixture_blocks,  # noqa: E402
                       fixture_hashes, frame, parse_tip, push_blocks, tip_body, varint)

STALL = 4
LIAR_HEIGHT = 1000000
ENV = {
    "VARNOK_SYNC_STALL_SECS": str(STALL),
    "VARNOK_SYNC_SOURCE_COOLDOWN_SECS": "120",
    "VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS": "600",
}
# Each liar IP fails once: on leaving, or (when its hang-up is noticed late) by the watchdog.
FAILED = r"(sync: source 127\.0\.0\.%d:\d+ left without delivering a block|" \
         r"sync watchdog: download stalled from 127\.0\.0\.%d:\d+), failure=1, cooldown=120s"


class HangUpLiar(threading.Thread):
    """From `source`: lies with a Tip every 0.3 s, hangs up STALL - 0.1 s after A asked it for
    blocks and comes back 0.05 s later; never sends a block."""

    def __init__(self, port, source):
        super().__init__(daemon=True)
        self.port, self.source = port, source
        self.stop = threading.Event()
        self.first_tip = None
        self.hangups = 0

    def session(self):
        p = Probe(self.port, source=self.source, timeout=10)
        try:
            own = parse_tip(p.wait_msg(TIP))
            body = tip_body(LIAR_HEIGHT, b"\xee" * 32, own[2])
            asked = None
            next_tip = 0
            while not self.stop.is_set():
                now = time.monotonic()
                if asked is not None and now >= asked + STALL - 0.1:
                    self.hangups += 1
                    return
                if now >= next_tip:
                    p.send(TIP, body)
                    if self.first_tip is None:
                        self.first_tip = now
                    next_tip = now + 0.3
                try:
                    tag, _ = p.read_answering(0.05)
                except TimeoutError:
                    continue
                if tag == GET_BLOCKS and asked is None:
                    asked = time.monotonic()
        finally:
            p.close()

    def run(self):
        while not self.stop.is_set():
            try:
                self.session()
            except (OSError, EOFError, TimeoutError):
                pass
            self.stop.wait(0.05)


def hang_up_liars(build, work, ips, name):
    hashes = fixture_hashes()
    port_a, port_b = free_port(), free_port()
    a = start_network_node(build, os.path.join(work, name + "_a"), port_a, env=ENV)
    require_network(a)
    b = start_network_node(build, os.path.join(work, name + "_b"), port_b, env=ENV)
    liars = []
    try:
        push_blocks(port_b, fixture_blocks("a"))
        b.wait_status(lambda s: s["local_height"] == "4")
        liars = [HangUpLiar(port_a, "127.0.0.%d" % ip) for ip in ips]
        for liar in liars:
            liar.start()
        wait_until(lambda: all(liar.first_tip for liar in liars), 10, "the liars' Tips")
        with open(os.path.join(a.folder, "peers.txt"), "w") as f:
            f.write("localhost:%d\n" % port_b)
        limit = (len(ips) + 1) * STALL
        st = a.wait_status(lambda s: s["local_height"] == "4", 3 * limit + 20, step=0.3)
        took = time.monotonic() - min(liar.first_tip for liar in liars)
        print("%d liar IP(s) hanging up: honest height after %.1f s (limit %d s), %d hang-ups"
              % (len(ips), took, limit, sum(liar.hangups for liar in liars)))
        assert st["hash"] == hashes["a4"], st
        assert took <= limit, "liars on %d IP(s) held sync for %.1f s" % (len(ips), took)
        log = a.log()
        for ip in ips:
            assert re.search(FAILED % (ip, ip), log), log[-3000:]
        assert re.search(r"left without delivering a block", log), log[-3000:]
    finally:
        for liar in liars:
            liar.stop.set()
        for n in (a, b):
            n.stop()


def liar_on_one_ip(build, work):
    hang_up_liars(build, work, [1], "one")


def liars_on_three_ips(build, work):
    hang_up_liars(build, work, [2, 3, 4], "three")


def block_ahead_of_the_chunk(build, work):
    hashes = {k: bytes.fromhex(v) for k, v in fixture_hashes().items()}
    blocks = fixture_blocks("a")
    port = free_port()
    a = start_network_node(build, os.path.join(work, "ahead"), port, env=ENV)
    require_network(a)
    p = None
    try:
        p = Probe(port)
        genesis = parse_tip(p.wait_msg(TIP))[2][-1]
        assert genesis[0] == 0
        chain = [genesis] + [(h, hashes["a%d" % h]) for h in range(1, 5)]

        def tip(top, last):
            """Tip of height `top`, its locator starting at `last`, as a stream closes."""
            return tip_body(top, chain[top][1], [chain[h] for h in range(last, -1, -1)])

        p.send(TIP, tip(3, 3))
        asked = p.wait_msg(GET_BLOCKS, 10)
        started = time.monotonic()
        assert Reader(asked).varint() == 1
        # a4 is relayed before the chunk a1..a3 that carries its parent.
        p.send(BLOCK, blocks[3])
        for body in blocks[:3]:
            p.send(BLOCK, body)
        p.send(TIP, tip(4, 3))
        served = False
        deadline = started + 5
        while time.monotonic() < deadline and not served:
            try:
                tag, body = p.read_answering(max(0.05, deadline - time.monotonic()))
            except TimeoutError:
                break
            if tag == GET_BLOCKS and Reader(body).varint() == 4:
                p.send(BLOCK, blocks[3])
                p.send(TIP, tip(4, 4))
                served = True
        st = a.wait_status(lambda s: s["local_height"] == "4", max(1, deadline - time.monotonic()),
                           step=0.2)
        took = time.monotonic() - started
        print("block ahead of the chunk: a4 held after %.1f s" % took)
        assert st["hash"] == fixture_hashes()["a4"] and took <= 5, (st, took)
        assert "reject block" not in a.log(), a.log()[-2000:]
    finally:
        if p:
            p.close()
        a.stop()


def with_nonce_plus_one(body):
    """The block body with its header's nonce one higher (same encoded width)."""
    r = Reader(body)
    r.varint()      # version
    r.raw(128)      # parent and three roots
    r.varint()      # timestamp
    r.raw(32)       # target
    start = r.pos
    nonce = r.varint()
    enc = varint(nonce + 1)
    assert len(enc) == r.pos - start, "nonce width changed"
    return body[:start] + enc + body[r.pos:]


def wal_bytes(db):
    """Bytes in the database's write-ahead logs: every write lands there first."""
    return sum(os.path.getsize(os.path.join(db, f)) for f in os.listdir(db) if f.endswith(".log"))


def flood_once(port, body, count):
    """Sends `count` copies of the block on one handshaken connection; whether the node
    closed the connection."""
    p = Probe(port, timeout=10)
    try:
        one = frame(BLOCK, body)
        for _ in range(count):
            try:
                p.send_raw(one)
            except OSError:
                break
        p.sock.settimeout(10)
        try:
            while p.sock.recv(65536):
                pass
        except TimeoutError:
            return False
        except OSError:
            pass
        return True
    finally:
        p.close()


def garbage(build, work):
    blocks, other = fixture_blocks("a"), fixture_blocks("b")
    port = free_port()
    a = start_network_node(build, os.path.join(work, "garbage"), port, env=ENV)
    require_network(a)
    try:
        push_blocks(port, blocks[:2])
        a.wait_status(lambda s: s["local_height"] == "2")
        db = os.path.join(a.folder, "varnok_db")
        for what, body in (("unknown parent", other[1]),
                           ("invalid pow", with_nonce_plus_one(blocks[2]))):
            log0, wal0 = len(a.log()), wal_bytes(db)
            cut = flood_once(port, body, 400)
            line = a.wait_log(r"disconnect 127\.0\.0\.1:\d+: \d+ refused blocks in a row, "
                              r"last err=%s" % what, 10)
            time.sleep(0.5)
            text, grown_wal = a.log()[log0:], wal_bytes(db) - wal0
            print("%s x400: disconnected=%s, log +%d bytes, database log +%d bytes (%s)"
                  % (what, cut, len(text.encode()), grown_wal, line.group(0)))
            assert cut, "the sender of %s blocks was not disconnected" % what
            assert text.count("reject block from") == 1, text
            assert len(text) < 2048, text
            assert grown_wal == 0, "the database wrote %d bytes" % grown_wal
        banned = r"inbound reject <- 127\.0\.0\.1:\d+ \(temp banned \d+s\)"
        for _ in range(12):
            if re.search(banned, a.log()):
                break
            try:
                flood_once(port, other[1], 20)
            except (OSError, EOFError, TimeoutError):
                pass
        a.wait_log(banned, 10)
        assert a.status()["local_height"] == "2"
    finally:
        a.stop()


if __name__ == "__main__":
    run_scenarios("e2e_sync_source", liar_on_one_ip, liars_on_three_ips,
                  block_ahead_of_the_chunk, garbage)
