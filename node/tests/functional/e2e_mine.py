#!/usr/bin/env python3
"""By hand (make e2e-mine): two real varnok nodes, one mining a real block that the other gets.

1. Node M and node W start in folders under a temporary directory; W is bootstrapped with
   localhost:M.
2. Item 1 on M starts solo mining on every core at the real difficulty (minutes).
3. Once M's @@STATUS@@ shows height 1, item 24 stops the miner, and W's @@STATUS@@ shows the
   same height and hash.
"""
import argparse
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (MENU_READY, NetworkMissing, free_port, kill_started,  # noqa: E402
                            require_network, start_network_node)

MINE_WAIT = 1800


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    work = tempfile.mkdtemp(prefix="varnok_e2e_mine_")
    m = w = None
    try:
        port_m = free_port()
        m = start_network_node(build, os.path.join(work, "m"), port_m)
        require_network(m)
        w = start_network_node(build, os.path.join(work, "w"), free_port(),
                               bootstrap="localhost:%d" % port_m)
        print("nodes up: M on port %d, W bootstrapped with it; mining on M..." % port_m)
        m.send("1\n\n")
        m.wait_for(r"Solo mining started in the background\.")
        m.wait_for(MENU_READY)
        st = m.wait_status(lambda s: s["local_height"] != "0", MINE_WAIT, step=5)
        print("M mined block %s at height %s" % (st["hash"], st["local_height"]))
        m.send("24\n")
        m.wait_for(MENU_READY)
        got = w.wait_status(lambda s: s["hash"] == st["hash"], 120)
        print("W has it: height %s hash %s" % (got["local_height"], got["hash"]))
        for n in (m, w):
            n.send("0\n")
            n.wait_exit()
    except NetworkMissing as e:
        sys.exit("e2e-mine: " + str(e))
    finally:
        kill_started(m, w)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
