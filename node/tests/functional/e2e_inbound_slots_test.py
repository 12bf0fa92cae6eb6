#!/usr/bin/env python3
"""Who gets the inbound slots of a real varnok node, at the default caps (8 in all, 2 per IP).

1. A storm of short sessions: one IP connects, says Hello and hangs up, as fast as it can, for
   STORM_SECS. It is banned within BAN_SECS ("inbound reject <- IP:port (temp banned"), and
   the node uses under a third of a core all along.
2. Idle holders: 4 IPs hold 2 handshaken sessions each that answer Pings and deliver nothing
   (and connect again when closed). Honest newcomers, each from an IP of its own, connect,
   handshake and get a Pong at least 9 times in 10.
3. Handshake churn: 64 IPs connect, say Hello and hang up, over and over. Newcomers whose
   Hello takes 100 or 300 ms (a long-distance round trip) get a Pong at least 9 times in 10.
Each step prints its figures.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            start_network_node)
from e2e_flood_test import cpu_secs  # noqa: E402
from p2p_probe import PING, PONG, Probe, answers_ping, frame, hello_frame_of  # noqa: E402

DEFAULT_CAPS = {"VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2",
                "VARNOK_INB_BAN3_SECS": "30", "VARNOK_INB_BAN10_SECS": "180"}
STORM_SECS = 12
BAN_SECS = 10
NEWCOMERS = 10
CHURN_IPS = 64


def hello_and_hang_up(port, ip, hello):
    """Connects from `ip`, sends the Hello and closes; False when the node refused at once."""
    s = socket.socket()
    # Closed with a reset: thousands of closed ports left waiting on this side would keep
    # other tests on the machine from binding them. The Ping's answer shows the Hello was read.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    try:
        s.settimeout(2)
        s.bind((ip, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(hello + frame(PING))
        got = b""
        while frame(PONG) not in got:
            chunk = s.recv(65536)
            if not chunk:
                return False
            got += chunk
        return True
    except OSError:
        return False
    finally:
        s.close()


def slots_node(build, work, name):
    """A node at the default inbound caps in a folder of its own; it and its port."""
    port = free_port()
    node = start_network_node(build, os.path.join(work, name), port, env=DEFAULT_CAPS)
    require_network(node)
    return node, port


def short_session_storm(build, work):
    node, port = slots_node(build, work, "storm")
    try:
        hello = hello_frame_of(port, "127.0.16.250")
        ip = "127.0.16.1"
        cpu0, t0 = cpu_secs(node.proc.pid), time.monotonic()
        said, refused, banned_after = 0, 0, None
        while time.monotonic() - t0 < STORM_SECS:
            if hello_and_hang_up(port, ip, hello):
                said += 1
                continue
            # Refused at once: the ban (the log line below shows it).
            refused += 1
            if banned_after is None:
                banned_after = time.monotonic() - t0
        share = (cpu_secs(node.proc.pid) - cpu0) / (time.monotonic() - t0)
        print("short-session storm: %d sessions with a Hello, %d refused in %d s; banned after "
              "%s s; node used %.2f of a core"
              % (said, refused, STORM_SECS,
                 "%.1f" % banned_after if banned_after is not None else "never", share))
        node.wait_log(r"inbound reject <- 127\.0\.16\.1:\d+ \(temp banned \d+s\)", 5)
        assert banned_after is not None and banned_after < BAN_SECS, banned_after
        assert share < 1 / 3, share
        assert answers_ping(port, "127.0.16.2"), "the ban is the storm's IP's alone"
    finally:
        node.kill()


class IdleHolder(threading.Thread):
    """Keeps one handshaken session from its IP that answers Pings and sends nothing else;
    connects again when it is closed."""

    def __init__(self, port, ip, stop):
        super().__init__(daemon=True)
        self.port, self.ip, self.stop = port, ip, stop
        self.sessions = 0

    def run(self):
        while not self.stop.is_set():
            try:
                p = Probe(self.port, source=self.ip, timeout=2)
            except (OSError, EOFError, TimeoutError, ValueError):
                self.stop.wait(0.2)
                continue
            self.sessions += 1
            try:
                while not self.stop.is_set():
                    try:
                        p.read_answering(1)
                    except TimeoutError:
                        continue
            except (OSError, EOFError, ValueError):
                pass
            finally:
                p.close()
            self.stop.wait(0.2)


def idle_holders(build, work):
    node, port = slots_node(build, work, "idle")
    stop = threading.Event()
    try:
        holders = [IdleHolder(port, "127.0.17.%d" % (i // 2 + 1), stop) for i in range(8)]
        for h in holders:
            h.start()
        # Every slot held by a session past its grace.
        deadline = time.monotonic() + 20
        while sum(h.sessions for h in holders) < 8 and time.monotonic() < deadline:
            time.sleep(0.2)
        time.sleep(4)
        got = sum(answers_ping(port, "127.0.17.%d" % (100 + i)) for i in range(NEWCOMERS))
        print("idle holders: %d sessions of 4 IPs; honest newcomers got in %d times in %d"
              % (sum(h.sessions for h in holders), got, NEWCOMERS))
        assert got * 10 >= NEWCOMERS * 9, got
    finally:
        stop.set()
        node.kill()


def churner(port, ip, hello, stop):
    while not stop.is_set():
        if not hello_and_hang_up(port, ip, hello):
            stop.wait(0.05)


def handshake_churn(build, work):
    node, port = slots_node(build, work, "churn")
    stop = threading.Event()
    try:
        hello = hello_frame_of(port, "127.0.16.250")
        threads = [threading.Thread(target=churner, args=(port, "127.0.18.%d" % (i + 1), hello,
                                                          stop), daemon=True)
                   for i in range(CHURN_IPS)]
        for t in threads:
            t.start()
        time.sleep(2)
        results = []
        for i in range(NEWCOMERS):
            delay = 0.1 if i % 2 == 0 else 0.3
            results.append((delay, answers_ping(port, "127.0.19.%d" % (i + 1), delay)))
        got = sum(1 for _, ok in results if ok)
        print("handshake churn from %d IPs: newcomers with a slow Hello got in %d times in %d "
              "(100 ms: %d, 300 ms: %d)"
              % (CHURN_IPS, got, NEWCOMERS, sum(1 for d, ok in results if ok and d == 0.1),
                 sum(1 for d, ok in results if ok and d == 0.3)))
        assert got * 10 >= NEWCOMERS * 9, results
    finally:
        stop.set()
        node.kill()


if __name__ == "__main__":
    run_scenarios("e2e_inbound_slots", short_session_storm, idle_holders, handshake_churn)
