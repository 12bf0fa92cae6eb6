#!/usr/bin/env python3
"""Floods of garbage and of dropped messages against a real varnok node, at the default limits
(8 inbound sessions, 2 per IP, 60 messages a second per IP, 240 in total).

1. Garbage against honest relay: node V dials the honest node H (by host name, as a user gives
   it). Six attacker IPs, two sessions each, send one constant public message with a bad
   signature as fast as the socket takes, reconnecting whenever they are cut, for ATTACK_SECS.
   Meanwhile 20 valid items go to H (which relays them to V) and 20 to V directly from an
   honest peer that connected before the attack. Afterwards all 40 are in V's pool, every
   attacker IP has been banned, and V used under half a core.
2. Every kind of message has a budget: for each flood of the table (GetMempool, bad public
   messages, Peers of 512 addresses, a stale side-branch block sent again, a second Hello),
   three sessions from two IPs send it as fast as the socket takes, reconnecting when cut.
   Each session is cut within CUT_SECS, an honest peer's Ping round trip stays under 100 ms
   and the node uses under half a core.
Each step prints its figures.
"""
import multiprocessing
import os
import re
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            sanitized, start_network_node)
from e2e_flood_test import PING_BOUND_MS, cpu_secs, ping_figures, pings_within  # noqa: E402
from e2e_pool_flood_test import Peer, flood_items  # noqa: E402
from p2p_probe import (BLOCK, GET_MEMPOOL, PEERS, PUB, Probe, answers_ping,  # noqa: E402
                       byte_list, byte_string, fixture_blocks, frame, hello_frame_of, pool_pubs,
                       push_blocks, varint)

# The limits this test is about, spelled out: the shared test settings loosen the caps.
DEFAULT_LIMITS = {
    "VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2",
    "VARNOK_INB_BAN3_SECS": "30", "VARNOK_INB_BAN10_SECS": "180",
}
ATTACK_SECS = 45
# After the attack, how long it may go on until every attacker has been refused as banned.
BAN_GRACE_SECS = 20
ATTACKERS = ["127.0.12.%d" % (i + 1) for i in range(6)]
HONEST_DIRECT = "127.0.12.9"
HONEST_ITEMS = 20
FLOOD_SECS = 5
CUT_SECS = 10
# AddressSanitizer's checks make each of the node's steps two to three times slower.
SANITIZED_PING_FACTOR = 3
PING_EVERY = 0.2
CPU_BOUND = 0.5


def bad_signature(raw):
    """The item with one bit of its signature (its last bytes) flipped."""
    return raw[:-1] + bytes([raw[-1] ^ 1])


class Flooder:
    """One session slot of an attacker: connects from `ip`, handshakes, then sends `data` (whole
    frames) over and over as fast as the socket takes it; when the node cuts the session it
    notes how long the session lasted and connects again, until `stop` (a process Event).
    Each flooder is a process of its own, so that its reconnecting and sending never hold up
    the honest peer's pings in this one; `sent` and `lasted` are read back at `join`."""

    def __init__(self, port, ip, data, stop):
        self.port, self.ip, self.data, self.stop = port, ip, data, stop
        self.lasted = []  # seconds from handshake to cut, per session
        self.sent = 0
        self._results, self._report = multiprocessing.Pipe(duplex=False)
        self._proc = multiprocessing.Process(target=self.run, daemon=True)

    def start(self):
        self._proc.start()

    def join(self, timeout):
        if self._results.poll(timeout):
            self.sent, self.lasted = self._results.recv()
        self._proc.join(timeout)
        if self._proc.is_alive():
            self._proc.kill()

    def run(self):
        try:
            self.flood()
        finally:
            self._report.send((self.sent, self.lasted))

    def flood(self):
        while not self.stop.is_set():
            try:
                p = Probe(self.port, source=self.ip, timeout=2)
            except (OSError, EOFError, TimeoutError, ValueError):
                self.stop.wait(0.1)
                continue
            start = time.monotonic()
            cut = threading.Event()
            threading.Thread(target=self.drain, args=(p, cut), daemon=True).start()
            p.sock.settimeout(0.5)
            view, off = memoryview(self.data), 0
            try:
                while not self.stop.is_set() and not cut.is_set():
                    try:
                        n = p.sock.send(view[off:])
                    except socket.timeout:
                        continue
                    self.sent += n
                    off = (off + n) % len(self.data)
                # The node's end shows up on the reading side first.
                if cut.is_set():
                    self.lasted.append(time.monotonic() - start)
            except OSError:
                self.lasted.append(time.monotonic() - start)
            finally:
                p.close()
            self.stop.wait(0.1)

    def drain(self, p, cut):
        try:
            while not self.stop.is_set():
                p.read_answering(60)
        except (socket.timeout, TimeoutError):
            return
        except (OSError, EOFError, ValueError):
            cut.set()


def refused(port, ip):
    """Whether a peer from `ip` is refused: no handshake and Pong within 2 s."""
    return not answers_ping(port, ip, timeout=2)


def garbage_relay(build, work):
    items = flood_items(build, 150)
    via_h, direct = items[:HONEST_ITEMS], items[50:50 + HONEST_ITEMS]
    garbage = frame(PUB, byte_string(bad_signature(items[149])))
    h = v = None
    stop = multiprocessing.Event()
    flooders = []
    try:
        port_h, port_v = free_port(), free_port()
        h = start_network_node(build, os.path.join(work, "h"), port_h)
        require_network(h)
        v = start_network_node(build, os.path.join(work, "v"), port_v,
                               bootstrap="localhost:%d" % port_h, env=DEFAULT_LIMITS)
        require_network(v)
        v.wait_log(r"outbound connected -> localhost:%d\b" % port_h)
        feeder = Probe(port_h, source="127.0.12.20")
        honest = Peer(port_v, HONEST_DIRECT)
        flooders = [Flooder(port_v, ip, garbage * 2000, stop) for ip in ATTACKERS for _ in range(2)]
        cpu0, t0 = cpu_secs(v.proc.pid), time.monotonic()
        for f in flooders:
            f.start()
        # The honest items go out one a second in the middle of the attack.
        time.sleep(3)
        for a, b in zip(via_h, direct):
            feeder.send(PUB, byte_string(a))
            honest.send(frame(PUB, byte_string(b)))
            time.sleep(1)
        stop.wait(max(0.0, t0 + ATTACK_SECS - time.monotonic()))
        share = (cpu_secs(v.proc.pid) - cpu0) / (time.monotonic() - t0)

        def logged_banned():
            log = v.log()
            return {ip for ip in ATTACKERS
                    if re.search(r"inbound reject <- %s:\d+ \(temp banned" % re.escape(ip), log)}
        # On a loaded machine a slow attacker may earn its ban a little later: the attack goes
        # on, for a bounded time, until each attacker has been refused as banned. The refusal
        # lines share an allowance across senders, so an attacker without one is asked below.
        end = time.monotonic() + BAN_GRACE_SECS
        while len(logged_banned()) < len(ATTACKERS) and time.monotonic() < end:
            time.sleep(0.5)
        stop.set()
        for f in flooders:
            f.join(10)
        feeder.close()
        honest.close()
        # What V took in: the pool, asked from the honest IP once the attack is over.
        in_pool = set(pool_pubs(port_v, HONEST_DIRECT, 65535, 0xFFFFFFFF))
        got_h = sum(1 for r in via_h if r in in_pool)
        got_direct = sum(1 for r in direct if r in in_pool)
        # Once its sessions are gone, an attacker that is not banned gets a Pong again.
        banned = sorted(logged_banned() | {ip for ip in ATTACKERS if refused(port_v, ip)})
        assert not refused(port_v, HONEST_DIRECT), "an honest peer is refused too"
        sessions = sum(len(f.lasted) for f in flooders)
        sent_mb = sum(f.sent for f in flooders) / 1e6
        print("garbage relay: %d attacker IPs for %d s sent %.1f MB in %d cut sessions; honest "
              "items in V's pool: %d/%d relayed by H, %d/%d sent directly; banned IPs %d/%d; "
              "V used %.2f of a core"
              % (len(ATTACKERS), ATTACK_SECS, sent_mb, sessions, got_h, HONEST_ITEMS,
                 got_direct, HONEST_ITEMS, len(banned), len(ATTACKERS), share))
        assert v.proc.poll() is None and h.proc.poll() is None
        assert got_h == HONEST_ITEMS and got_direct == HONEST_ITEMS, (got_h, got_direct)
        assert len(banned) == len(ATTACKERS), banned
        assert share < CPU_BOUND, share
    finally:
        stop.set()
        kill_started(v, h)


def every_kind(build, work):
    node = None
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "kinds"), port, env=DEFAULT_LIMITS)
        require_network(node)
        # A main branch of four blocks and a side branch beside it: its first block is stale.
        push_blocks(port, fixture_blocks("a") + fixture_blocks("b")[:1])
        stale = fixture_blocks("b")[0]
        bad_pub = bad_signature(flood_items(build, 1)[0])
        peers = ["45.67.%d.%d:1111" % (i // 250, i % 250 + 1) for i in range(512)]
        kinds = [
            ("GetMempool", frame(GET_MEMPOOL, varint(256) + varint(262144))),
            ("bad Pub", frame(PUB, byte_string(bad_pub))),
            ("Peers of 512", frame(PEERS, byte_list([a.encode() for a in peers]))),
            ("stale block", frame(BLOCK, stale)),
            ("second Hello", hello_frame_of(port, "127.0.13.250")),
        ]
        honest = Peer(port, "127.0.13.200")
        figures = []
        for k, (what, one) in enumerate(kinds):
            ips = ["127.0.13.%d" % (2 * k + 1), "127.0.13.%d" % (2 * k + 2)]
            stop = multiprocessing.Event()
            data = one * max(1, (1 << 20) // len(one))
            flooders = [Flooder(port, ip, data, stop) for ip in (ips[0], ips[0], ips[1])]
            honest.rtts.clear()
            cpu0, t0 = cpu_secs(node.proc.pid), time.monotonic()
            for f in flooders:
                f.start()
            while time.monotonic() - t0 < FLOOD_SECS:
                honest.ping()
                time.sleep(PING_EVERY)
            share = (cpu_secs(node.proc.pid) - cpu0) / (time.monotonic() - t0)
            stop.set()
            for f in flooders:
                f.join(10)
            firsts = [f.lasted[0] if f.lasted else None for f in flooders]
            rtts = list(honest.rtts)
            print("%s flood: %.1f MB sent, node used %.2f of a core, %s, first sessions cut "
                  "after %s s"
                  % (what, sum(f.sent for f in flooders) / 1e6, share, ping_figures(rtts),
                     ["%.1f" % s if s is not None else "never" for s in firsts]))
            figures.append((what, share, rtts, firsts))
        honest.close()
        assert node.proc.poll() is None
        ping_bound = PING_BOUND_MS * (SANITIZED_PING_FACTOR if sanitized(build) else 1)
        for what, share, rtts, firsts in figures:
            assert share < CPU_BOUND and pings_within(rtts, ping_bound), (what, share, sorted(rtts))
            assert all(s is not None and s < CUT_SECS for s in firsts), (what, firsts)
    finally:
        kill_started(node)


if __name__ == "__main__":
    run_scenarios("e2e_relay_budget", garbage_relay, every_kind)
