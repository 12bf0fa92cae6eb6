#!/usr/bin/env python3
"""A pool flood against a real varnok node: valid, signed, free public messages, as a peer
that needs no funds sends them.

Four senders, each from an address of its own on loopback, send 55 items a second each
(inside the per-IP limits of the node) for FLOOD_SECS seconds; the items (made by the
pool_flood_items tool) have a new sender key every 50, so the per-address cap refuses none.
An honest peer from a fifth address pings the node five times a second all along and counts
the relayed items (the node relays what it admits). Afterwards:
- the bytes the node wrote to storage (/proc/PID/io write_bytes) stay within 10 x the pool's
  item bytes + the pool's write budget (VARNOK_POOL_WRITE_BPS, set low here) x the time;
- the honest ping stays under PING_BOUND_MS, the median always, the worst with
  VARNOK_PERF_STRICT=1 (not under AddressSanitizer, whose node takes fewer items a second
  than are sent);
- a GetMempool is answered (with up to 10 MB of the pool: the snapshot caps are raised), a
  second one within VARNOK_MEMPOOL_ANSWER_MIN_MS is not, and one after the interval is;
- the node's peak resident size stays under 3 x the pool's item bytes + 100 MB (not under
  AddressSanitizer, whose shadow memory multiplies it).
Figures are printed. E2E_POOL_FLOOD_SECS sets the flood's length for a measurement by hand.
"""
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            sanitized, start_network_node)
from p2p_probe import (GET_MEMPOOL, PING, PONG, PUB, SNAPSHOT, Probe,  # noqa: E402
                       byte_string, frame, parse_snapshot, varint)

SENDERS = ["127.0.6.%d" % (i + 1) for i in range(4)]
HONEST = "127.0.6.9"
RATE = 55  # items a second from each sender
PER_KEY = 50  # items of one sender key (the tool's)
FLOOD_SECS = int(os.environ.get("E2E_POOL_FLOOD_SECS", "12"))
WRITE_BPS = 512 * 1024
# Long enough that building, sending and reading a whole-pool answer on a loaded machine takes
# less: the second request must arrive inside the interval.
ANSWER_MIN_MS = 10000
PING_BOUND_MS = 250  # a loaded machine delays the test's own threads too
MB = 1000 * 1000
SNAPSHOT_BYTES = 10 * MB  # under the frame cap: larger pools are counted by their relays


def proc_io(pid, field):
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            name, value = line.split(":")
            if name == field:
                return int(value)
    raise AssertionError("no %s in /proc/%d/io" % (field, pid))


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def flood_items(build, n):
    out = subprocess.run([os.path.join(build, "pool_flood_items"), str(n), "1"],
                         capture_output=True, check=True, timeout=120, text=True)
    return [bytes.fromhex(line) for line in out.stdout.split()]


class Peer:
    """A handshaken connection whose reader thread answers Pings, times Pongs and counts
    relayed items."""

    def __init__(self, port, source):
        self.probe = Probe(port, source=source)
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.pings = []  # send times of Pings not answered yet
        self.rtts = []
        self.pubs = []  # arrival times of relayed items
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def send(self, data):
        with self.lock:
            self.probe.send_raw(data)

    def ping(self):
        with self.lock:
            self.pings.append(time.monotonic())
            self.probe.send_raw(frame(PING))

    def _read(self):
        try:
            while not self.stop.is_set():
                tag, _ = self.probe.read_msg(60)
                now = time.monotonic()
                if tag == PONG:
                    with self.lock:
                        self.rtts.append((now - self.pings.pop(0)) * 1000)
                elif tag == PING:
                    self.send(frame(PONG))
                elif tag == PUB:
                    self.pubs.append(now)
        except Exception:
            pass

    def close(self):
        self.stop.set()
        self.probe.close()
        self.reader.join(10)


def send_paced(peer, frames, start):
    for i, f in enumerate(frames):
        delay = start + i / RATE - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        peer.send(f)


def read_until(probe, tag, seconds):
    """The body of the first message of that kind within `seconds`, else None (Pings
    answered)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        try:
            got, body = probe.read_msg(left)
        except TimeoutError:
            return None
        if got == tag:
            return body
        if got == PING:
            probe.send(PONG)


def get_mempool_rounds(port):
    """(snapshot of the whole pool, second answered within the interval, third answered)."""
    p = Probe(port, source="127.0.6.10")
    try:
        ask = frame(GET_MEMPOOL, varint(65535) + varint(0xFFFFFFFF))
        p.send_raw(ask)
        first = read_until(p, SNAPSHOT, 30)
        assert first is not None, "the first GetMempool was not answered"
        # The node timed its answer when the request arrived, before this read ended.
        answered_by = time.monotonic()
        p.send_raw(ask)
        second = read_until(p, SNAPSHOT, 2)
        time.sleep(max(0.0, answered_by + ANSWER_MIN_MS / 1000 + 0.2 - time.monotonic()))
        p.send_raw(ask)
        third = read_until(p, SNAPSHOT, 30)
        return parse_snapshot(first), second is not None, third is not None
    finally:
        p.close()


def pool_flood(build, work):
    total = len(SENDERS) * RATE * FLOOD_SECS
    items = flood_items(build, total)
    assert len(items) == total, len(items)
    node = None
    peers = []
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "flood"), port, env={
            "VARNOK_POOL_WRITE_BPS": str(WRITE_BPS),
            "VARNOK_MEMPOOL_ANSWER_MIN_MS": str(ANSWER_MIN_MS),
            "VARNOK_MEMPOOL_SNAPSHOT_MAX_ITEMS": "1000000",
            "VARNOK_MEMPOOL_SNAPSHOT_MAX_BYTES": str(SNAPSHOT_BYTES),
        })
        require_network(node)
        pid = node.proc.pid
        honest = Peer(port, HONEST)
        peers.append(honest)
        senders = [Peer(port, ip) for ip in SENDERS]
        peers += senders
        time.sleep(0.5)

        wb0, t0 = proc_io(pid, "write_bytes"), time.monotonic()
        # A sender key's items in nonce order on one connection: a gap is refused.
        shares = [[r for k, r in enumerate(items) if k // PER_KEY % len(senders) == i]
                  for i in range(len(senders))]
        threads = [threading.Thread(target=send_paced,
                                    args=(s, [frame(PUB, byte_string(r)) for r in share], t0),
                                    daemon=True) for s, share in zip(senders, shares)]
        for t in threads:
            t.start()
        while any(t.is_alive() for t in threads):
            honest.ping()
            time.sleep(0.2)
        for t in threads:
            t.join(30)
        flood_secs = time.monotonic() - t0
        # The last admissions (a node slowed by a sanitizer or a loaded machine still works
        # through what it was sent), and the writer's next turn.
        grown = time.monotonic()
        for i in range(300):
            before = len(honest.pubs)
            honest.ping()
            time.sleep(0.2)
            if len(honest.pubs) > before:
                grown = time.monotonic()
            if i >= 10 and (len(honest.pubs) >= total or time.monotonic() - grown > 3):
                break

        (_, pubs, _), second, third = get_mempool_rounds(port)
        time.sleep(1)
        wb, secs = proc_io(pid, "write_bytes") - wb0, time.monotonic() - t0
        peak = peak_rss_kib(pid)
        # Every item the node admits is relayed to the honest peer.
        pool_bytes = max(sum(len(r) for r in pubs), len(honest.pubs) * len(items[0]))
        rtts = sorted(honest.rtts)
        arrivals = honest.pubs

        def rate(lo, hi):
            return sum(1 for a in arrivals if t0 + lo <= a < t0 + hi) / (hi - lo)
        print("pool flood: %d items sent in %.1f s from %d IPs; pool %.1f MB; %d items in the "
              "snapshot, %d relayed to the honest peer"
              % (total, flood_secs, len(senders), pool_bytes / MB, len(pubs), len(arrivals)))
        print("  admission rate: %.0f/s in the first quarter, %.0f/s in the last"
              % (rate(0, FLOOD_SECS / 4), rate(FLOOD_SECS * 3 / 4, FLOOD_SECS)))
        print("  written: %.1f MB in %.1f s (bound %.1f MB: 10 x pool + %d B/s x time)"
              % (wb / MB, secs, (10 * pool_bytes + WRITE_BPS * secs) / MB, WRITE_BPS))
        print("  honest ping: %d pings, median %.1f ms, worst %.1f ms"
              % (len(rtts), rtts[len(rtts) // 2] if rtts else -1, rtts[-1] if rtts else -1))
        print("  peak resident %.1f MB (bound %.1f MB)"
              % (peak * 1024 / MB, (3 * pool_bytes + 100 * MB) / MB))
        print("  GetMempool again within %d ms answered: %s; after it: %s"
              % (ANSWER_MIN_MS, second, third))

        assert node.proc.poll() is None, "the node ended"
        assert pool_bytes >= 0.9 * total * len(items[0]), (pool_bytes, total)
        assert wb <= 10 * pool_bytes + WRITE_BPS * secs, (wb, pool_bytes, secs)
        assert len(rtts) >= flood_secs * 3, len(rtts)
        # An instrumented node on a busy machine admits fewer items a second than are sent,
        # so the Pings queue behind the backlog: the ping and resident bounds hold for the
        # release program. The worst ping is also the test's own threads waiting for a core:
        # strict only where the machine is kept for measuring.
        if not sanitized(build):
            assert rtts[len(rtts) // 2] < PING_BOUND_MS, rtts[len(rtts) // 2]
            if os.environ.get("VARNOK_PERF_STRICT") == "1":
                assert rtts[-1] < PING_BOUND_MS, rtts[-1]
            assert peak * 1024 <= 3 * pool_bytes + 100 * MB, (peak, pool_bytes)
        assert not second, "a second GetMempool within the interval was answered"
        assert third, "a GetMempool after the interval was not answered"
    finally:
        for p in peers:
            p.close()
        kill_started(node)


if __name__ == "__main__":
    run_scenarios("e2e_pool_flood", pool_flood)
