#!/usr/bin/env python3
"""Which addresses a peer may hand a node, and local nodes that find each other.

1. Private ranges (needs root and `ip netns`, else it prints "skipped" for this part): node V
   runs with the default settings in a network namespace of its own that has only its
   loopback up, so no dial leaves it. One Peers message brings eleven addresses that are not
   publicly routable (private, shared, link-local and cloud metadata, benchmarking, reserved,
   broadcast, documentation, unique-local, IPv6 link-local) and the public 8.8.8.8:1111. V
   dials 8.8.8.8:1111 (the dial fails at once there); 4 s later it has dialled none of the
   eleven and its peers.txt holds none of them.
2. Three nodes on one machine set up as the README says: ports of their own, peers named
   localhost:PORT, VARNOK_SELF_ADDR=localhost:PORT, VARNOK_MAX_INBOUND_PER_IP=16, plus
   VARNOK_LOCAL_NETWORK=1; the other timers at their defaults. N1 starts; N2 and N3 are
   bootstrapped with N1 only. Within 60 s of N3's start each pair holds a session (item 11's
   open TCP list of one of the two shows the other's localhost:PORT).
"""
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (MENU_READY, free_port, kill_started, quit_all,  # noqa: E402
                            require_network, run_scenarios, start_network_node, wait_until)
from e2e_book_poison_test import book, hand_peers  # noqa: E402
from e2e_netns_discovery_test import cannot_run, inside, ip  # noqa: E402
from p2p_probe import Probe  # noqa: E402

NAME = "e2e_local_addresses"
NOT_ROUTABLE = ["10.1.2.3:1111", "192.168.1.1:22", "172.16.0.1:80", "169.254.169.254:80",
                "100.64.0.1:1111", "198.18.0.1:25", "240.0.0.1:1111", "255.255.255.255:1111",
                "192.0.2.1:1111", "[fd00::1]:1111", "[fe80::1]:1111"]
PUBLIC = "8.8.8.8:1111"
MEET_GOAL = 60
README_ENV = {"VARNOK_PEERS_RELOAD_SECS": "30", "VARNOK_RECONNECT_BACKOFFS": "30,60,120,300,3000",
              "VARNOK_CONNECT_TIMEOUT_SECS": "8", "VARNOK_MAX_INBOUND": "8",
              "VARNOK_MAX_INBOUND_PER_IP": "16", "VARNOK_LOCAL_NETWORK": "1"}


def private_ranges(build, work):
    why = cannot_run()
    ns = "vk%dl" % os.getpid()
    if why is None:
        r = ip("netns", "add", ns)
        if r.returncode != 0:
            why = "ip netns add: " + r.stderr.strip()
        elif ip("-n", ns, "link", "set", "lo", "up").returncode != 0:
            why = "no loopback in the namespace"
    if why is not None:
        print("%s: private ranges skipped: %s" % (NAME, why))
        ip("netns", "del", ns)
        return
    v = None
    try:
        port = free_port()
        v = start_network_node(build, os.path.join(work, "v"), port,
                               prefix=["ip", "netns", "exec", ns],
                               env={"VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2"})
        require_network(v)
        with inside(ns):
            p = Probe(port)
        hand_peers(p, NOT_ROUTABLE + [PUBLIC])
        v.wait_log(r"connect %s " % re.escape(PUBLIC), 20)
        time.sleep(4)
        log = v.log()
        dialled = [a for a in NOT_ROUTABLE if "connect %s " % a in log]
        stored = [a for a in NOT_ROUTABLE if a in book(v.folder)]
        print("%s: %d of %d addresses outside the public network dialled, %d stored"
              % (NAME, len(dialled), len(NOT_ROUTABLE), len(stored)))
        assert dialled == [] and stored == [], (dialled, stored)
        v.quit()
    finally:
        kill_started(v)
        ip("netns", "del", ns)


def open_outgoing(node):
    """The addresses of item 11's open TCP list, outgoing part."""
    node.send("11\n")
    m = node.wait_for(r"Total open TCP \u2014\n((?:.*\n)*?)\nHint:", 30)
    node.wait_for(MENU_READY)
    part = m.group(1).split("Incoming:")[0]
    return set(re.findall(r"^  -> (\S+)$", part, re.M))


def local_nodes(build, work):
    ports = [free_port() for _ in range(3)]
    names = ["localhost:%d" % p for p in ports]
    nodes = []
    try:
        for i, port in enumerate(ports):
            nodes.append(start_network_node(build, os.path.join(work, "n%d" % i), port,
                                            bootstrap=names[0] if i else "", env=README_ENV))
            require_network(nodes[-1])
        started = time.monotonic()

        def pairs_met():
            out = [open_outgoing(n) for n in nodes]
            return all(names[j] in out[i] or names[i] in out[j]
                       for i in range(3) for j in range(i + 1, 3))
        wait_until(pairs_met, MEET_GOAL, "sessions between every pair of local nodes")
        print("%s: three local nodes each hold sessions to both others %.1f s after the third "
              "started" % (NAME, time.monotonic() - started))
        quit_all(*nodes)
    finally:
        kill_started(*nodes)


if __name__ == "__main__":
    run_scenarios(NAME, private_ranges, local_nodes)
