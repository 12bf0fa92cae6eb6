#!/usr/bin/env python3
"""The peer given at the bootstrap prompt is dialled at once.

Node H runs; node V is started ten times in one folder, each time answering the bootstrap
prompt with localhost:H, with the outbound manager's default pause of 30 s between cycles.
Before each start V's peers.txt and peerstrue.bin are removed, so only the answer names H.
Each time V logs "outbound connected -> localhost:H" within 2 s of its "Connecting to peer"
line (the times, from the log's own stamps, are printed).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            start_network_node)

NAME = "e2e_bootstrap_dial"
STARTS = 10
GOAL = 2.0
# The network timers a user has: the manager's pause is what kept a new peer waiting.
DEFAULT_TIMERS = {"VARNOK_PEERS_RELOAD_SECS": "30",
                  "VARNOK_RECONNECT_BACKOFFS": "30,60,120,300,3000"}


def stamp_of(log, pattern):
    m = re.search(r"^\[(\d+\.\d{3})\] [^\n]*" + pattern, log, re.M)
    return float(m.group(1)) if m else None


def bootstrap_dial(build, work):
    port_h = free_port()
    honest = "localhost:%d" % port_h
    h = None
    v = None
    delays = []
    try:
        h = start_network_node(build, os.path.join(work, "h"), port_h)
        require_network(h)
        folder_v = os.path.join(work, "v")
        port_v = free_port()
        for _ in range(STARTS):
            for name in ("peers.txt", "peerstrue.bin"):
                try:
                    os.remove(os.path.join(folder_v, name))
                except FileNotFoundError:
                    pass
            for f in os.listdir(folder_v) if os.path.isdir(folder_v) else []:
                if re.fullmatch(r"log\d+.*", f):
                    os.remove(os.path.join(folder_v, f))
            v = start_network_node(build, folder_v, port_v, bootstrap=honest, env=DEFAULT_TIMERS)
            asked = stamp_of(v.wait_log(r"Connecting to peer " + re.escape(honest)).string,
                             r"Connecting to peer ")
            connected = r"outbound connected -> " + re.escape(honest) + r"\n"
            try:
                v.wait_log(connected, GOAL + 3)
                delays.append(stamp_of(v.log(), connected) - asked)
            except AssertionError:
                delays.append(None)
            v.quit()
            v = None
        shown = ", ".join("%.2f" % d if d is not None else "none" for d in delays)
        on_time = sum(1 for d in delays if d is not None and d <= GOAL)
        print("%s: connected to the bootstrap peer within %.0f s in %d of %d starts (s: %s)"
              % (NAME, GOAL, on_time, STARTS, shown))
        assert on_time == STARTS, delays
        h.quit()
    finally:
        kill_started(v, h)


if __name__ == "__main__":
    run_scenarios(NAME, bootstrap_dial)
