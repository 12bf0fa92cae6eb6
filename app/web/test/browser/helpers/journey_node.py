#!/usr/bin/env python3
"""An advanced varnok node fed the fixture chain, for the pages' journey through
varnok_app_serve. Usage: journey_node.py BUILD_DIR WORK_DIR

Prints "ready port=<port>" once the node holds the four blocks of branch "a", then answers
lines on standard input:
    pool <text>   "pool yes" when a public message in the node's pool carries <text>, else "pool no"
    quit          stops the node and exits
The node is killed by its pid when standard input closes.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "node", "tests", "functional"))
from console_driver import free_port, require_network, start_network_node  # noqa: E402
from p2p_probe import Probe, fixture_blocks, push_blocks  # noqa: E402


def main():
    build, work = sys.argv[1], sys.argv[2]
    node = None
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "a"), port)
        require_network(node)
        push_blocks(port, fixture_blocks("a"))
        node.wait_status(lambda s: s["local_height"] == "4")
        print("ready port=%d" % port, flush=True)
        for line in sys.stdin:
            cmd, _, arg = line.rstrip("\n").partition(" ")
            if cmd == "pool":
                p = Probe(port)
                try:
                    _, pubs, _ = p.request_mempool()
                finally:
                    p.close()
                found = any(arg.encode() in pub for pub in pubs)
                print("pool yes" if found else "pool no", flush=True)
            elif cmd == "quit":
                break
        node.send("0\n")
        node.wait_exit()
    finally:
        if node:
            node.kill()


if __name__ == "__main__":
    main()
