#!/usr/bin/env python3
"""An attacker who hands out addresses of one network group cannot take the node's outbound
places from its honest peer.

The test makes network namespaces (named after its pid) on one bridge, all in 10.0.0.0/8:
victim V at 10.61.0.1 (a new one per variant), honest node H at 10.62.0.1, and the attacker
X at 10.63.0.1, which also answers every address of 10.63.0.0/16 (a local route). No traffic
leaves these namespaces; all of them are removed at the end. Needs root and `ip netns`;
without them it prints a line starting "e2e_eclipse: skipped:" and passes.

The nodes keep the default caps (16 outbound, 8 inbound, 2 per IP, one outbound place per
network group); only the dial and reload timers are short, and VARNOK_LOCAL_NETWORK=1, as the
link is private address space. X listens on one port (per variant) for all of 10.63/16,
completes every handshake, answers Pings and keeps every session; it counts the sessions of
each dialling IP (H, which hears of X's addresses from V, dials them too).

Per variant: V is bootstrapped with H and syncs H's blocks. Then X sends V 21 Peers messages of
512 addresses of 10.63/16 from one IP, one session each (variant "v1"), or one such message
from each of 64 IPs of 10.63/16 (variant "v64"). Over the next 15 s X holds one session from
V, never more. H stops; 5 s later it is back with one more block; V has that block
within 30 s.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (kill_started, require_network, run_scenarios,  # noqa: E402
                            start_network_node)
from e2e_book_poison_test import KeepingPeer, Tally, book, hand_peers  # noqa: E402
from e2e_netns_discovery_test import inside, linked, namespaces, remove_link  # noqa: E402
from p2p_probe import Probe, fixture_blocks, push_blocks  # noqa: E402

NAME = "e2e_eclipse"
PORT = 24111
ATTACKER_PORT = 24200
ADDRS = {"v1": "10.61.0.1", "v64": "10.61.0.2", "h": "10.62.0.1", "x": "10.63.0.1"}
HOLD = 15
BACK_AFTER = 5
GOAL = 30
ENV = {"VARNOK_LOCAL_NETWORK": "1", "VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2"}


def attacker_addrs(first, n, port):
    return ["10.63.%d.%d:%d" % (i // 256 % 200, i % 256, port) for i in range(first, first + n)]


def poison(ns, victim, sources, sessions_each, port):
    """Each source IP of 10.63/16 opens its sessions to the victim one after the other, each
    sending one Peers message; every address is new."""
    n = 0
    for src in sources:
        for _ in range(sessions_each):
            with inside(ns["x"]):
                p = Probe(PORT, host=victim, source=src)
            hand_peers(p, attacker_addrs(n, 512, port))
            n += 512
    return n


def start_node(build, work, ns, k, boot=""):
    node = start_network_node(build, os.path.join(work, k), PORT, bootstrap=boot, env=ENV,
                              host=ADDRS[k], prefix=["ip", "netns", "exec", ns[k]])
    require_network(node)
    return node


def variant(build, work, ns, nodes, key, sources, sessions_each, have, next_block):
    blocks = fixture_blocks("a")
    tally = Tally()
    port = ATTACKER_PORT + next_block  # a listener of its own per variant
    with inside(ns["x"]):
        attacker = KeepingPeer(tally, host="0.0.0.0", port=port)
    attacker.start()
    try:
        honest = "%s:%d" % (ADDRS["h"], PORT)
        v = nodes[key] = start_node(build, work, ns, key, honest)
        v.wait_status(lambda s: s["local_height"] == str(have), 60)
        sent = poison(ns, ADDRS[key], sources, sessions_each, port)
        learned = sum(1 for e in book(v.folder) if e.startswith("10.63."))
        time.sleep(HOLD)
        peak = tally.peak_by.get(ADDRS[key], 0)
        print("%s, %s: %d attacker addresses sent, %d in V's book; X held at most %d session(s) "
              "from V at once" % (NAME, key, sent, learned, peak))
        assert learned > 0
        assert peak == 1, peak  # V dials X, in one place only

        nodes["h"].stop()
        time.sleep(BACK_AFTER)
        nodes["h"] = start_node(build, work, ns, "h")
        back = time.monotonic()
        with inside(ns["h"]):
            push_blocks(PORT, blocks[next_block - 1:next_block], host=ADDRS["h"])
        v.wait_status(lambda s: s["local_height"] == str(next_block), GOAL)
        took = time.monotonic() - back
        peak = tally.peak_by.get(ADDRS[key], 0)
        print("%s, %s: V had H's next block %.1f s after H's return; X held at most %d from V"
              % (NAME, key, took, peak))
        assert took <= GOAL, took
        assert peak <= 1, peak
        v.quit()
    finally:
        attacker.close()


def eclipse(build, work):
    ns = namespaces(tuple(ADDRS), "e")
    # X answers for the whole of 10.63/16.
    if not linked(NAME, ns, ADDRS, 8, [("-n", ns["x"], "route", "add", "local", "10.63.0.0/16",
                                        "dev", "lo")]):
        return
    nodes = {}
    try:
        nodes["h"] = start_node(build, work, ns, "h")
        with inside(ns["h"]):
            push_blocks(PORT, fixture_blocks("a")[:2], host=ADDRS["h"])
        variant(build, work, ns, nodes, "v1", ["10.63.200.1"], 21, 2, 3)
        variant(build, work, ns, nodes, "v64", ["10.63.201.%d" % i for i in range(1, 65)], 1,
                3, 4)
        nodes["h"].quit()
    finally:
        kill_started(*nodes.values())
        remove_link(ns)


if __name__ == "__main__":
    run_scenarios(NAME, eclipse)
