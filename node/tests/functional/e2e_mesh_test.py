#!/usr/bin/env python3
"""Relay among three real varnok nodes bootstrapped in a line.

Scenario:
1. Node P1 starts and gets fixture branch "a" (four blocks, a2 carrying the fixture
   wallet's fee-0 post in channel "fixture") from the probe.
2. P2 starts bootstrapped with localhost:P1, P3 with localhost:P2. All three reach height 4
   with a4's hash.
3. P2 is connected to both: "outbound connected -> localhost:P1" in P2's log and
   "outbound connected -> localhost:P2" in P3's. (Addresses learnt from a Peers message are
   only dialled when they are public literal IPs, so on one machine P3 does not dial P1
   itself: the post below crosses the line through P2's relay.)
4. Item 5 on P3 posts "relayed across the line" in channel "mesh" with fee 0. The probe's
   GetMempool on P3 returns the post's bytes; the probe's GetMempool on P1 returns exactly
   the same bytes.
5. Item 6 on every node shows the fixture post at height 2 in channel "fixture".
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (MENU_READY, free_port, kill_started, quit_all,  # noqa: E402
                            require_network, run_scenarios, start_network_node, wait_until)
from p2p_probe import (FIXTURE_CHANNEL, FIXTURE_TEXT, fixture_blocks, fixture_hashes,  # noqa: E402
                       pool_pubs, push_blocks)

PASSWORD = "Password1"
POST = "relayed across the line"
WAIT = 60


def mesh(build, work):
    hashes = fixture_hashes()
    nodes = []
    try:
        ports = [free_port() for _ in range(3)]
        for i, port in enumerate(ports):
            boot = "localhost:%d" % ports[i - 1] if i else ""
            nodes.append(start_network_node(build, os.path.join(work, "p%d" % (i + 1)), port,
                                            bootstrap=boot))
            if i == 0:
                require_network(nodes[0])
                push_blocks(port, fixture_blocks("a"))
        p2, p3 = nodes[1:]
        for n in nodes:
            assert n.wait_status(lambda s: s["local_height"] == "4", WAIT)["hash"] == hashes["a4"]
        p2.wait_log(r"outbound connected -> localhost:%d\b" % ports[0], WAIT)
        p3.wait_log(r"outbound connected -> localhost:%d\b" % ports[1], WAIT)

        p3.send("5\nmesh\n%s\n\n%s\n" % (POST, PASSWORD))
        p3.wait_for(r"OK\. Message in channel 'mesh' was queued \(fee = 0\)\.\n" + MENU_READY)
        mine = [raw for raw in pool_pubs(ports[2]) if POST.encode() in raw]
        assert len(mine) == 1, mine
        wait_until(lambda: mine[0] in pool_pubs(ports[0]), WAIT, "the post in P1's pool")

        for n in nodes:
            n.send("6\n%s\n\n" % FIXTURE_CHANNEL)
            n.wait_for(r"@@CHANNEL_BEGIN@@ name_hex=%s tip=4\n(?:[^@\n][^\n]*\n)*@@CHANNEL_ROW@@ h=2 from=[0-9a-f]{64} "
                       r"time_hex=[0-9a-f]+ text_hex=%s\n" % (FIXTURE_CHANNEL.encode().hex(),
                                                              FIXTURE_TEXT.encode().hex()))
            n.wait_for(MENU_READY)
        quit_all(*nodes)
    finally:
        kill_started(*nodes)


if __name__ == "__main__":
    run_scenarios("e2e_mesh", mesh)
