#!/usr/bin/env python3
"""Block synchronisation between two real varnok nodes.

Scenario:
1. Node A (advanced, its own folder and port) starts with a new wallet; the probe handshakes
   with it by echoing A's own Hello and pushes the four blocks of fixture branch "a".
2. A's @@STATUS@@ shows height 4 and the hash of block a4.
3. A fresh node B starts bootstrapped with localhost:A.
4. B's @@STATUS@@ reaches A's height and hash; B's log has "outbound connected -> " for A's
   address and "sync start: source=" from height 1.
5. Both stop with item 0 and exit 0.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, quit_all, require_network,  # noqa: E402
                            run_scenarios, start_network_node)
from p2p_probe import fixture_blocks, fixture_hashes, push_blocks  # noqa: E402

SYNC_WAIT = 60


def sync(build, work):
    hashes = fixture_hashes()
    a = b = None
    try:
        port_a = free_port()
        a = start_network_node(build, os.path.join(work, "a"), port_a)
        require_network(a)
        push_blocks(port_a, fixture_blocks("a"))
        st = a.wait_status(lambda s: s["local_height"] == "4")
        assert st["hash"] == hashes["a4"], st

        b = start_network_node(build, os.path.join(work, "b"), free_port(),
                               bootstrap="localhost:%d" % port_a)
        st_b = b.wait_status(lambda s: s["local_height"] == "4", SYNC_WAIT)
        assert st_b["hash"] == st["hash"], (st_b, st)
        b.wait_log(r"outbound connected -> localhost:%d\b" % port_a)
        b.wait_log(r"sync start: source=\S+ from_height=1\b")
        quit_all(a, b)
    finally:
        kill_started(a, b)


if __name__ == "__main__":
    run_scenarios("e2e_sync", sync)
