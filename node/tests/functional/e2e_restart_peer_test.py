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
from console_driver import (kill_started, quit_all, run_scenarios,  # noqa: E402
                            start_network_node)
from e2e_book_poison_test import HonestAndVictim, poison, send_peers  # noqa: E402

NAME = "e2e_restart_peer"
SOURCES = 16
GOAL = 60
ENV = {"VARNOK_LOCAL_NETWORK": "1", "VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2"}


def restart_peer(build, work):
    pair = HonestAndVictim(build, work)
    try:
        pair.start(ENV)

        n = 0
        for s in range(SOURCES):
            for _ in range(2):
                send_peers(pair.port_v, poison(1 + n), source="127.0.%d.%d" % (s + 2, s + 2))
                n += 512
        poisoned, kept = pair.poisoned_book()
        print("%s: %d addresses from %d IPs; peers.txt holds %d of them, honest line %s"
              % (NAME, n, SOURCES, poisoned, "kept" if kept else "gone"))
        assert kept

        pair.stop_honest()
        pair.v.quit()
        pair.v = start_network_node(build, pair.folder_v, pair.port_v, env=ENV)
        time.sleep(2)
        took = pair.honest_back(GOAL)
        print("%s: after the restart V had a4 %.1f s after H's return" % (NAME, took))
        assert took <= GOAL, took
        quit_all(pair.v, pair.h)
    finally:
        kill_started(pair.v, pair.h)


if __name__ == "__main__":
    run_scenarios(NAME, restart_peer)
