#!/usr/bin/env python3
"""Starting and stopping the real varnok's miner from its menu, as fast as a caller can.

One advanced node (port 0, UPnP "no", empty bootstrap answer) with a new wallet.

Scenario:
1. Stop, then start at once, ten times: item 24 and item 1 go in one write, the way a caller
   sends a stop and a start back to back. Item 24 answers its two lines and "⏹️ Solo mining
   stopped." before the next menu, so item 1 asks for its thread count instead of answering
   "already running"; every start runs a new job (a "start job #1" record in log1 each).
2. Thread counts above four per logical processor (the count log1 reports), among them
   4,294,967,295 that once ended the node with std::bad_alloc, are refused by item 1 and
   item 15 with a text naming the most allowed; nothing starts (item 30: stopped) and the node
   goes on: a start with one thread then works, and item 0 ends it with status 0.
"""
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import MENU_READY, WAIT, run_scenarios  # noqa: E402
from console_mining_test import (SOLO_STARTED, SOLO_STOPPED, STOP_SENT,  # noqa: E402
                                 STOPPED_RATE, lit, start_node)

ROUNDS = 10
ALREADY = ("\u26cf\ufe0f  Mining is already running in the background.\nTo stop it, choose "
           "item 24 or press Ctrl+C.\n")
THREADS_PROMPT = r"How many mining threads to use\? \[\d+\]: "
JOB_STARTED = "start job #1: secs=240, tries_cap=68719476736\n"


def wait_jobs(node, count):
    """Until log1 holds `count` first-job records: each start began to search."""
    deadline = time.monotonic() + WAIT
    while node.log().count(JOB_STARTED) < count:
        assert time.monotonic() < deadline, "%d of %d starts ran a job; log tail:\n%s" % (
            node.log().count(JOB_STARTED), count, node.log()[-2000:])
        time.sleep(0.1)


def stop_and_exit(node):
    """Item 24 with the stop line before the next menu, then item 0 with status 0."""
    node.send("24\n")
    node.wait_for(lit(STOP_SENT + SOLO_STOPPED) + MENU_READY)
    node.quit()


def stop_then_start(build, work):
    node, _ = start_node(build, os.path.join(work, "restart"))
    try:
        node.send("1\n1\n")
        node.wait_for(lit(SOLO_STARTED) + MENU_READY)
        starts = 1
        wait_jobs(node, starts)
        mined = 0
        for _ in range(ROUNDS):
            node.send("24\n1\n")
            m = node.wait_for(lit(STOP_SENT) + r"((?:.|\n)*?)" + MENU_READY +
                              "(%s|%s)" % (THREADS_PROMPT, lit(ALREADY)))
            if m.group(2) == ALREADY:
                # Refused while the miner still stopped: wait for its end, then start again.
                node.wait_for(MENU_READY)
                node.wait_for(lit(SOLO_STOPPED))
                node.send("1\n1\n")
            else:
                assert m.group(1) == SOLO_STOPPED, m.group(1)
                node.send("1\n")
                mined += 1
            node.wait_for(lit(SOLO_STARTED) + MENU_READY)
            starts += 1
            wait_jobs(node, starts)
        print("immediate starts after a stop that mined: %d of %d" % (mined, ROUNDS))
        assert mined == ROUNDS, "%d of %d immediate starts mined" % (mined, ROUNDS)
        stop_and_exit(node)
    finally:
        node.kill()


def thread_bound(build, work):
    node, _ = start_node(build, os.path.join(work, "threads"))
    try:
        cpus = int(node.wait_log(r"Detected (\d+) logical CPUs\n").group(1))
        most = 4 * max(cpus, 1)
        for count in (4294967295, 18446744073709551615, most + 1):
            refusal = lit("Too many mining threads: %d. This machine has %d logical processors; "
                          "choose at most %d.\n" % (count, cpus, most)) + MENU_READY
            node.send("1\n%d\n" % count)
            node.wait_for(THREADS_PROMPT + refusal)
            node.send("15\n\n\n%d\n" % count)
            node.wait_for(THREADS_PROMPT + refusal)
            node.send("30\n")
            node.wait_for(lit(STOPPED_RATE) + MENU_READY)
        assert node.proc.poll() is None, "the node ended"
        assert "bad_alloc" not in node.err and "Fatal error" not in node.err, node.err
        node.send("1\n1\n")
        node.wait_for(lit(SOLO_STARTED) + MENU_READY)
        wait_jobs(node, 1)
        stop_and_exit(node)
    finally:
        node.kill()


if __name__ == "__main__":
    run_scenarios("console_miner_control", stop_then_start, thread_bound)
