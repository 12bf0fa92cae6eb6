#!/usr/bin/env python3
"""Reorganisation between two real varnok nodes on the two fixture branches.

Scenario:
1. Node X gets blocks a1 and a2 from the probe; node Y, on its own, gets b1 and b2 from the
   probe, stops, and starts again bootstrapped with localhost:X. Both branches are two
   blocks long.
2. Once Y's log says it is connected to X and each has seen the other's tip (peer_tips >= 1
   in @@STATUS@@), both stay on their own tips (equal work does not move a chain) for the
   next few status polls.
3. The probe pushes a3 and a4 to X. X is now on the longer branch.
4. Y moves to the four-block branch: its @@STATUS@@ shows height 4 and a4's hash, like X.
5. Y restarted keeps a4 as its tip.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, quit_all, require_network,  # noqa: E402
                            run_scenarios, start_network_node)
from p2p_probe import fixture_blocks, fixture_hashes, push_blocks  # noqa: E402

SYNC_WAIT = 60


def reorg(build, work):
    hashes = fixture_hashes()
    branch_a, branch_b = fixture_blocks("a"), fixture_blocks("b")
    x = y = None
    try:
        port_x, port_y = free_port(), free_port()
        x = start_network_node(build, os.path.join(work, "x"), port_x)
        require_network(x)
        push_blocks(port_x, branch_a[:2])
        assert x.wait_status(lambda s: s["local_height"] == "2")["hash"] == hashes["a2"]

        y = start_network_node(build, os.path.join(work, "y"), port_y)
        push_blocks(port_y, branch_b)
        assert y.wait_status(lambda s: s["local_height"] == "2")["hash"] == hashes["b2"]
        y.stop()
        y = start_network_node(build, os.path.join(work, "y"), port_y,
                               bootstrap="localhost:%d" % port_x)
        y.wait_log(r"outbound connected -> localhost:%d\b" % port_x)
        for n in (x, y):
            n.wait_status(lambda s: int(s["peer_tips"]) >= 1)
        for _ in range(3):
            assert x.status()["hash"] == hashes["a2"]
            st = y.status()
            assert st["hash"] == hashes["b2"] and st["local_height"] == "2", st
            time.sleep(1)

        push_blocks(port_x, branch_a[2:])
        assert x.wait_status(lambda s: s["local_height"] == "4")["hash"] == hashes["a4"]
        st = y.wait_status(lambda s: s["hash"] == hashes["a4"], SYNC_WAIT)
        assert st["local_height"] == "4", st
        y.stop()

        y = start_network_node(build, os.path.join(work, "y"), port_y)
        assert y.status()["hash"] == hashes["a4"]
        quit_all(x, y)
    finally:
        kill_started(x, y)


if __name__ == "__main__":
    run_scenarios("e2e_reorg", reorg)
