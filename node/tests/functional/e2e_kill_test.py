#!/usr/bin/env python3
"""SIGKILL of a syncing varnok node at several moments, then a clean restart.

Scenario:
1. Node A gets fixture branch "a" from the probe and serves blocks one per chunk
   (VARNOK_STREAM_BLOCKS_CHUNK=1, requests spaced by 1 ms at least), so a sync takes
   several round trips.
2. For each moment (right after start-up, as soon as "sync start" is in the log, and 0.1 s
   and 0.4 s after it) a fresh node B bootstrapped with localhost:A is started and killed
   with SIGKILL at that moment.
3. B restarted in the same folder opens cleanly (menu, no panic in its log, its tip is a
   fixture block or genesis) and converges to A's tip: height 4, a4's hash. It never dials
   itself, although the first run filed its own address in its peers.txt.
4. A is still up and on the same tip at the end.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            start_network_node)
from p2p_probe import fixture_blocks, fixture_hashes, push_blocks  # noqa: E402

SYNC_WAIT = 60
GENESIS_AND_A = ("a1", "a2", "a3", "a4")


def kills(build, work):
    hashes = fixture_hashes()
    a = None
    try:
        port_a = free_port()
        a = start_network_node(build, os.path.join(work, "a"), port_a,
                               env={"VARNOK_STREAM_BLOCKS_CHUNK": "1",
                                    "VARNOK_GETBLOCKS_MIN_INTERVAL_MS": "1"})
        require_network(a)
        genesis = a.status()["hash"]
        push_blocks(port_a, fixture_blocks("a"))
        assert a.wait_status(lambda s: s["local_height"] == "4")["hash"] == hashes["a4"]
        known = {genesis} | {hashes[k] for k in GENESIS_AND_A}

        for i, delay in enumerate((None, 0.0, 0.1, 0.4)):
            folder = os.path.join(work, "b%d" % i)
            port_b = free_port()
            b = start_network_node(build, folder, port_b, bootstrap="localhost:%d" % port_a)
            try:
                if delay is not None:
                    b.wait_log(r"sync start: source=", SYNC_WAIT)
                    time.sleep(delay)
                b.kill()
            finally:
                b.kill()
            b = start_network_node(build, folder, port_b, bootstrap="localhost:%d" % port_a)
            try:
                first = b.status()
                assert first["hash"] in known, first
                st = b.wait_status(lambda s: s["local_height"] == "4", SYNC_WAIT)
                assert st["hash"] == hashes["a4"], st
                assert "panic" not in b.log(), b.log()[-3000:]
                assert "outbound connected -> localhost:%d\n" % port_b not in b.log(), \
                    b.log()[-3000:]
                b.quit()
            finally:
                b.kill()
        assert a.status()["hash"] == hashes["a4"]
        a.quit()
    finally:
        kill_started(a)


if __name__ == "__main__":
    run_scenarios("e2e_kill", kills)
