#!/usr/bin/env python3
"""The log of a real varnok node under silent sockets from many IPs, at the default caps.

40, then 400, IPs each hold a socket that never speaks or sends a Hello one byte a second (and
open a new one whenever it is closed). Each line about a sender is limited per IP, and each
kind of line across all senders, so the log grows by under LOG_BOUND in LOG_HORIZON seconds:
the test runs RUN_SECS, and adds to what the first WARM_SECS wrote (the allowances' bursts)
the rate of the rest over the whole horizon. The node lets an honest peer in
(within three tries) and answers its Ping.
Figures are printed.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            start_network_node)
from e2e_flood_test import SilentHolder, log_size, ping_ms  # noqa: E402

DEFAULT_CAPS = {"VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2"}
LOG_BOUND = 200 * 1000
LOG_HORIZON = 90
RUN_SECS = 30
WARM_SECS = 10


def silent_ips(build, work, n):
    node = None
    stop = threading.Event()
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "silent%d" % n), port,
                                  env=DEFAULT_CAPS)
        require_network(node)
        holders = [SilentHolder(port, "127.%d.%d.%d" % (20 + i // 250 // 250, i // 250 % 250,
                                                        i % 250 + 1), stop, i % 2 == 1)
                   for i in range(n)]
        base = log_size(node)
        t0 = time.monotonic()
        for h in holders:
            h.start()
        time.sleep(WARM_SECS)
        warm = log_size(node) - base
        time.sleep(RUN_SECS - WARM_SECS)
        steady = log_size(node) - base - warm
        secs = time.monotonic() - t0
        rate = steady / (secs - WARM_SECS)
        estimate = warm + rate * (LOG_HORIZON - WARM_SECS)
        delay = None
        for _ in range(3):
            try:
                delay = ping_ms(port, "127.0.0.9", timeout=5)
                break
            except (OSError, EOFError, TimeoutError):
                pass
        print("silent sockets from %d IPs: log grew %d bytes in %.0f s (%d in the first %d s, "
              "then %.0f B/s): %.0f KB in %d s; honest ping %s ms"
              % (n, warm + steady, secs, warm, WARM_SECS, rate, estimate / 1000, LOG_HORIZON,
                 "%.1f" % delay if delay is not None else "none in 3 tries"))
        assert delay is not None, "the honest peer never got in"
        assert estimate < LOG_BOUND, estimate
    finally:
        stop.set()
        kill_started(node)


def forty(build, work):
    silent_ips(build, work, 40)


def four_hundred(build, work):
    silent_ips(build, work, 400)


if __name__ == "__main__":
    run_scenarios("e2e_log_flood", forty, four_hundred)
