#!/usr/bin/env python3
"""Sync sources that lie about their height, against an honest peer.

Node A holds fixture blocks a1..a2, honest node B a1..a4. A probe (the liar) handshakes with
A and announces height 1,000,000, so A takes it as its sync source and asks it for blocks it
never sends. Then B is planted in A's peers.txt and A dials it. The stall watchdog runs every
second and gives up on a source after VARNOK_SYNC_STALL_SECS (8 s) without a stored block.

1. The liar that climbs: its locator walks up A's own chain (heights 0, then 1, then 2, 7 s
   apart), which looks like a download moving on. Only stored blocks are progress, so A still
   reaches height 4 from B within the stall time plus a few seconds of its first Tip.
2. The liar that does not climb: the same Tip over and over. A reaches height 4 as soon; the
   watchdog line says "failure=1, cooldown=4s". The liar then reconnects from a new port and
   keeps lying: its cool-down follows its IP, so A takes it back only after the 4 s and the
   next watchdog line says "failure=2, cooldown=8s".
"""
import os
import re
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            start_network_node)
from p2p_probe import (TIP, Probe, fixture_blocks, fixture_hashes, parse_tip,  # noqa: E402
                       push_blocks, tip_body)

STALL = 8
COOLDOWN = 4
LIAR_HEIGHT = 1000000
# The honest height is reached this long after the liar's first Tip at the latest.
WITHIN = STALL + 6
ENV = {
    "VARNOK_SYNC_STALL_SECS": str(STALL),
    "VARNOK_SYNC_SOURCE_COOLDOWN_SECS": str(COOLDOWN),
    "VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS": "600",
}
WATCHDOG = r"sync watchdog: download stalled from 127\.0\.0\.1:(\d+), failure=(\d+), " \
           r"cooldown=(\d+)s, switching source"


class Liar(threading.Thread):
    """Handshakes, then sends a Tip of LIAR_HEIGHT every half second with the locator that
    `locator()` gives at that moment; answers Pings and drops everything else."""

    def __init__(self, port, locator):
        super().__init__(daemon=True)
        self.probe = Probe(port)
        own = parse_tip(self.probe.wait_msg(TIP))  # A's opening Tip
        self.chain = {h: x for h, x in own[2]}     # A's main chain: height -> hash
        self.locator = locator
        self.stop = threading.Event()
        self.first_tip = None
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        try:
            while not self.stop.is_set():
                self.probe.read_answering(60)
        except Exception:
            pass

    def run(self):
        try:
            while not self.stop.is_set():
                pairs = [(h, self.chain[h]) for h in self.locator(self)]
                self.probe.send(TIP, tip_body(LIAR_HEIGHT, b"\xee" * 32, pairs))
                if self.first_tip is None:
                    self.first_tip = time.monotonic()
                self.stop.wait(0.5)
        except OSError:
            pass

    def close(self):
        self.stop.set()
        self.probe.close()


def climbing(liar):
    """0, then 1 and 0, then 2, 1 and 0: a locator head that moves up every 7 s."""
    if liar.first_tip is None:
        return [0]
    top = min(2, int((time.monotonic() - liar.first_tip) / 7))
    return list(range(top, -1, -1))


def standing(liar):
    """A's own locator, over and over."""
    return sorted(liar.chain, reverse=True)


def setup(build, work, name):
    """A at height 2 and B at height 4, not connected; B's port."""
    port_a, port_b = free_port(), free_port()
    a = start_network_node(build, os.path.join(work, name + "_a"), port_a, env=ENV)
    require_network(a)
    b = start_network_node(build, os.path.join(work, name + "_b"), port_b, env=ENV)
    blocks = fixture_blocks("a")
    push_blocks(port_a, blocks[:2])
    push_blocks(port_b, blocks)
    a.wait_status(lambda s: s["local_height"] == "2")
    b.wait_status(lambda s: s["local_height"] == "4")
    return a, b


def lie_against_honest(a, b, locator):
    """The liar takes the source; B is dialled; seconds from the liar's first Tip until A
    holds a4."""
    hashes = fixture_hashes()
    liar = Liar(a.port, locator)
    liar.start()
    a.wait_log(r"sync start: source=127\.0\.0\.1:\d+ from_height=\d+", 10)
    with open(os.path.join(a.folder, "peers.txt"), "w") as f:
        f.write("localhost:%d\n" % b.port)
    a.wait_log(r"outbound connected -> localhost:%d\b" % b.port, 10)
    st = a.wait_status(lambda s: s["local_height"] == "4", WITHIN + 20, step=0.3)
    took = time.monotonic() - liar.first_tip
    assert st["hash"] == hashes["a4"], st
    return liar, took


def liar_that_climbs(build, work):
    a, b = setup(build, work, "climb")
    liar = None
    try:
        liar, took = lie_against_honest(a, b, climbing)
        print("climbing liar: honest height after %.1f s" % took)
        assert took <= WITHIN, "the climbing liar held sync for %.1f s" % took
        m = re.search(WATCHDOG, a.log())
        assert m and m.group(2) == "1", a.log()[-2000:]
    finally:
        if liar:
            liar.close()
        for n in (a, b):
            n.stop()


def liar_that_stands_and_reconnects(build, work):
    a, b = setup(build, work, "stand")
    liars = []
    try:
        liar, took = lie_against_honest(a, b, standing)
        liars.append(liar)
        print("standing liar: honest height after %.1f s" % took)
        assert took <= WITHIN, "the standing liar held sync for %.1f s" % took
        first = a.wait_log(WATCHDOG, 5)
        assert first.group(2) == "1" and first.group(3) == str(COOLDOWN), first.group(0)
        fired = time.monotonic()

        liar.close()
        again = Liar(a.port, standing)
        liars.append(again)
        again.start()
        second = a.wait_log(WATCHDOG + r"\n(?:.*\n)*?.*" + WATCHDOG, COOLDOWN + STALL + 15)
        gap = time.monotonic() - fired
        print("reconnected liar: %s" % second.group(0).splitlines()[-1])
        assert second.group(4) != first.group(1), "the liar did not come from a new port"
        assert second.group(5) == "2" and second.group(6) == str(2 * COOLDOWN), \
            second.group(0).splitlines()[-1]
        assert gap >= COOLDOWN - 0.5, "the cool-down did not hold: %.1f s" % gap
        assert a.status()["hash"] == fixture_hashes()["a4"]
    finally:
        for p in liars:
            p.close()
        for n in (a, b):
            n.stop()


if __name__ == "__main__":
    run_scenarios("e2e_sync_liar", liar_that_climbs, liar_that_stands_and_reconnects)
