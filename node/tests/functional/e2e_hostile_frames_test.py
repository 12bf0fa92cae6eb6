#!/usr/bin/env python3
"""What one hostile frame costs a real node in memory.

Node A runs at height 0. For each frame below a probe handshakes, sends the frame in a body
of (almost) the largest size, then either gets a Pong for a Ping sent behind it (the frame was
taken) or sees A close the connection (the frame was malformed). Before each frame A's peak
resident size is reset (/proc/PID/clear_refs); after it the peak above the resident size
before it must stay within twice the frame plus 4 MiB.

- Peers of 10.7 million empty texts (only the first 512 are kept);
- a Block and a MempoolSnapshot of 10.7 million empty items (malformed: a count that does not
  fit the body at the smallest operation's size);
- a Block of 52,700 items of a transfer's size (203 bytes, the smallest operation after the
  coinbase), and a MempoolSnapshot of as many (only what A's own request asks for is kept);
- a Tip with a locator of 325,000 pairs, from seven connections at once, five times each:
  the memory held afterwards stays within 16 MiB of the figure before.
A answers a Ping within 2 s after each frame and is still up at the end.
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            sanitized, start_network_node)
from p2p_probe import (BLOCK, PEERS, PING, PONG, SNAPSHOT, TIP, Probe, frame,  # noqa: E402
                       tip_body, varint)

MAX_BODY = 10747904
SLACK_KIB = 4 * 1024
OP_MIN = 203  # a transfer, the smallest operation but for a block's coinbase



def proc_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def settle(pid):
    """The resident size once it has stopped moving (bounded)."""
    last = proc_kib(pid, "VmRSS")
    for _ in range(20):
        time.sleep(0.2)
        now = proc_kib(pid, "VmRSS")
        if abs(now - last) < 256:
            return now
        last = now
    return last


def empty_items(tag, head=b""):
    """A body of the largest size: `head`, then one list of empty items filling the rest."""
    n = MAX_BODY - 1 - len(head) - 5
    return frame(tag, head + b"\xfc" + struct.pack("<I", n) + b"\x00" * n)


def smallest_items(tag, head=b"", tail=b""):
    """A body: `head`, one list of as many transfer-sized items as fit, then `tail`."""
    room = MAX_BODY - 1 - len(head) - 5 - len(tail)
    n = room // (OP_MIN + 1)
    return frame(tag, head + b"\xfc" + struct.pack("<I", n) +
                 (bytes([OP_MIN]) + b"\x01" * OP_MIN) * n + tail)


def block_head(height):
    return (varint(1) + b"\x00" * 128 + varint(1700000000) + b"\xff" * 32 + varint(0) +
            varint(height) + b"\x00" * 64)


def send_and_settle(port, data):
    """Handshakes, sends `data` and a Ping; 'taken' and the Pong's delay, or 'closed'."""
    p = Probe(port)
    try:
        p.send_raw(data)
        sent = time.monotonic()
        p.send(PING)
        try:
            p.wait_msg(PONG, 30)
            return "taken", time.monotonic() - sent
        except (EOFError, ConnectionError):
            return "closed", time.monotonic() - sent
    finally:
        p.close()


def ping_delay(port):
    p = Probe(port)
    try:
        start = time.monotonic()
        p.ping(10)
        return time.monotonic() - start
    finally:
        p.close()


def hostile_frames(build, work):
    port = free_port()
    a = start_network_node(build, os.path.join(work, "a"), port)
    try:
        require_network(a)
        pid = a.proc.pid
        loose = sanitized(build)
        cases = [
            ("Peers of empty texts", empty_items(PEERS), "taken"),
            ("Block of empty items", empty_items(BLOCK, block_head(1)), "closed"),
            ("MempoolSnapshot of empty items", empty_items(SNAPSHOT), "closed"),
            ("Block of smallest items", smallest_items(BLOCK, block_head(1), b"\x00\x00"),
             "taken"),
            ("MempoolSnapshot of smallest items", smallest_items(SNAPSHOT, b"", b"\x00\x00"),
             "taken"),
        ]
        ping_delay(port)  # the first session's own allocations
        for what, data, outcome in cases:
            idle = settle(pid)
            reset_peak(pid)
            got, delay = send_and_settle(port, data)
            peak = proc_kib(pid, "VmHWM")
            cost = peak - idle
            print("%s (%d KiB): %s, resident %d KiB before, peak %+d KiB, Pong after %.2f s"
                  % (what, len(data) // 1024, got, idle, cost, delay))
            assert got == outcome, (what, got)
            bound = 2 * len(data) // 1024 + SLACK_KIB
            assert loose or cost <= bound, "%s cost %d KiB (bound %d)" % (what, cost, bound)
            assert ping_delay(port) < 2, what

        # Seven peers each sending five Tips with long locators.
        pairs = [(i % 250, bytes([i % 251]) * 32) for i in range(325000)]
        tips = frame(TIP, tip_body(10 ** 9, b"\xee" * 32, pairs))
        assert len(tips) <= MAX_BODY + 4
        before = settle(pid)
        reset_peak(pid)

        def flood():
            p = Probe(port)
            try:
                for _ in range(5):
                    p.send_raw(tips)
                p.ping(60)
            finally:
                p.close()
        threads = [threading.Thread(target=flood, daemon=True) for _ in range(7)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        peak = proc_kib(pid, "VmHWM") - before
        held = settle(pid) - before
        print("Tip flood (7 x 5 x %d KiB): peak %+d KiB, held afterwards %+d KiB"
              % (len(tips) // 1024, peak, held))
        assert loose or held <= 16 * 1024, held
        # The seven sessions read their frames at once: twice what is in flight at most.
        flood_bound = 2 * 7 * len(tips) // 1024 + SLACK_KIB
        assert loose or peak <= flood_bound, "Tip flood peak %d KiB (bound %d)" % (peak, flood_bound)
        assert ping_delay(port) < 2
        assert a.proc.poll() is None
        a.quit()
    finally:
        a.kill()


if __name__ == "__main__":
    run_scenarios("e2e_hostile_frames", hostile_frames)
