#!/usr/bin/env python3
"""A restart does not make the node forget its honest peer.

Node V is bootstrapped with the honest node H (localhost:H) and syncs fixture blocks a1..a3.
From 16 IPs of 127/8, two sessions each send V one Peers message of 512 new addresses
255.255.255.255:P (refused by the kernel at once, so no packet leaves the machine; V runs with
VARNOK_LOCAL_NETWORK=1, without which a peer may not hand out such an address): V's
10,000-entry peers.txt fills with them, H's line kept. H stops; V fails to reach it twice.
V is stopped and started again in its folder with Enter at the bootstrap prompt, so only its
files name H; no poison entry has a known sender any more. H comes back 2 s later with block
a4. V reconnects to H and has a4 within 60 s of H's return (the time is printed). The outbound
cap (16), the inbound caps (8, 2 per IP) and the book's cap keep their defaults; only the
dial and reload timers are short.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            start_network_node, wait_until)
from e2e_book_poison_test import POISON, book, peers_frame  # noqa: E402
from p2p_probe import Probe, fixture_blocks, push_blocks  # noqa: E402

NAME = "e2e_restart_peer"
SOURCES = 16
GOAL = 60
ENV = {"VARNOK_LOCAL_NETWORK": "1", "VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2"}


def restart_peer(build, work):
    blocks = fixture_blocks("a")
    port_h, port_v = free_port(), free_port()
    folder_h, folder_v = os.path.join(work, "h"), os.path.join(work, "v")
    honest = "localhost:%d" % port_h
    h = v = None
    try:
        h = start_network_node(build, folder_h, port_h)
        require_network(h)
        push_blocks(port_h, blocks[:3])
        v = start_network_node(build, folder_v, port_v, bootstrap=honest, env=ENV)
        v.wait_status(lambda s: s["local_height"] == "3", 60)

        n = 0
        for s in range(SOURCES):
            for _ in range(2):
                p = Probe(port_v, source="127.0.%d.%d" % (s + 2, s + 2))
                try:
                    p.send_raw(peers_frame(["%s:%d" % (POISON, 1 + n + i) for i in range(512)]))
                    n += 512
                    p.ping()
                finally:
                    p.close()
        entries = book(folder_v)
        poisoned = sum(1 for e in entries if e.startswith(POISON))
        print("%s: %d addresses from %d IPs; peers.txt holds %d of them, honest line %s"
              % (NAME, n, SOURCES, poisoned, "kept" if honest in entries else "gone"))
        assert honest in entries

        h.stop()
        h = None
        wait_until(lambda: v.log().count("connect %s failed" % honest) >= 2, 30,
                   "two failed connects to the stopped honest peer")
        v.send("0\n")
        assert v.wait_exit() == 0
        v = start_network_node(build, folder_v, port_v, env=ENV)
        time.sleep(2)
        h = start_network_node(build, folder_h, port_h)
        back = time.monotonic()
        push_blocks(port_h, blocks[3:4])
        v.wait_status(lambda s: s["local_height"] == "4", GOAL)
        took = time.monotonic() - back
        print("%s: after the restart V had a4 %.1f s after H's return" % (NAME, took))
        assert took <= GOAL, took
        for node in (v, h):
            node.send("0\n")
            assert node.wait_exit() == 0
    finally:
        for node in (v, h):
            if node:
                node.kill()


if __name__ == "__main__":
    run_scenarios(NAME, restart_peer)
