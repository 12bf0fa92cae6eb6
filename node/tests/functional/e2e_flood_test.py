#!/usr/bin/env python3
"""Floods of cheap connections and control messages against a real varnok node.

Each sender has an address of its own on loopback (127.x addresses are all local), so the
node's per-IP budgets tell the senders apart.

1. Connect and close: one IP opens and closes (resets) connections as fast as it can for a
   few seconds. The node logs a handful of lines about it, then one summary line with the
   count of the lines it held back ("more lines like this about 127.0.3.1 were not logged");
   the log grows by a few bytes per connection at most, and the storm bans the IP
   ("inbound reject <- 127.0.3.1:... (temp banned").
2. Silent slots: 40 IPs each hold a socket that never speaks or sends a Hello one byte a
   second (and open a new one whenever it is closed), while the inbound caps are 8 in all
   and 2 per IP. An honest newcomer, from an IP of its own each time, connects, handshakes
   and gets a Pong at least 9 times in 10: it takes the slot of the oldest connection without
   a handshake.
3. Ping and Tip floods: two handshaken connections from one IP send Pings (then Tips) as
   fast as the node takes them. Meanwhile an honest peer's Ping round trip stays under
   100 ms (nine in ten; none over a second) and the node uses less than half a core.
Each step prints its figures.
"""
import multiprocessing
import os
import re
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, require_network, run_scenarios,  # noqa: E402
                            start_network_node, wait_until)
from p2p_probe import HELLO, PING, TIP, Probe, frame, tip_body  # noqa: E402

STORM_SECS = 3
FLOOD_SECS = 4
SILENT_IPS = 40
HONEST_TRIES = 20
PING_BOUND_MS = 100
PING_STALL_MS = 1000


def log_size(node):
    return sum(os.path.getsize(os.path.join(node.folder, f))
               for f in os.listdir(node.folder) if re.fullmatch(r"log\d", f))


def cpu_secs(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ping_spread(rtts):
    """The round trip nine in ten stay under, and the longest; None without a ping."""
    s = sorted(rtts)
    return (s[int(0.9 * (len(s) - 1))], s[-1]) if s else None


def pings_within(rtts, bound_ms=PING_BOUND_MS):
    """Whether an honest peer's round trips stay within the bound during a flood: nine in ten
    under it and none a stall. On a machine with fewer cores than busy processes a single ping
    can wait for a core whatever the node does; a node kept busy by the flood delays most."""
    spread = ping_spread(rtts)
    return spread is not None and spread[0] < bound_ms and spread[1] < PING_STALL_MS


def ping_figures(rtts):
    spread = ping_spread(rtts)
    return ("honest ping 90%% under %.1f ms, max %.1f ms (%d pings)" % (*spread, len(rtts))
            if spread else "no honest ping")


def ping_ms(port, source, timeout=5):
    p = Probe(port, source=source, timeout=timeout)
    try:
        start = time.monotonic()
        p.ping(timeout)
        return (time.monotonic() - start) * 1000
    finally:
        p.close()


def connect_and_close(build, work):
    node = None
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "storm"), port)
        require_network(node)
        ip = "127.0.3.1"
        before = log_size(node)
        count, deadline = 0, time.monotonic() + STORM_SECS
        while time.monotonic() < deadline:
            s = socket.socket()
            # Closed with a reset: thousands of closed ports left waiting on this side would
            # keep other tests on the machine from binding them.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # A banned IP that keeps coming back is not answered at all.
            s.settimeout(1)
            try:
                s.bind((ip, 0))
                s.connect(("127.0.0.1", port))
                count += 1
            except OSError:
                pass
            finally:
                s.close()
        time.sleep(0.5)
        grown = log_size(node) - before
        print("connect-and-close: %d connections in %d s, log grew %d bytes (%.0f B/s)"
              % (count, STORM_SECS, grown, grown / STORM_SECS))
        assert count > 500, count
        node.wait_log(r"inbound reject <- 127\.0\.3\.1:\d+ \(temp banned \d+s\)", 10)
        node.wait_log(r"\d+ more lines like this about 127\.0\.3\.1 were not logged", 10)
        assert grown < 32 * 1024 and grown < 8 * count, (grown, count)
        # The ban is the storm's IP's alone.
        assert ping_ms(port, "127.0.0.1") < 5000
    finally:
        if node:
            node.kill()


class SilentHolder(threading.Thread):
    """Keeps one connection open from its IP, opening another when it is closed; it never
    speaks, or (`drip`) sends a Hello frame one byte a second."""

    def __init__(self, port, ip, stop, drip):
        super().__init__(daemon=True)
        self.port, self.ip, self.stop, self.drip = port, ip, stop, drip

    def run(self):
        while not self.stop.is_set():
            s = socket.socket()
            try:
                s.bind((self.ip, 0))
                s.settimeout(1)
                s.connect(("127.0.0.1", self.port))
                hello = frame(HELLO, b"\x06" * 200)
                while not self.stop.is_set():
                    if self.drip and hello:
                        s.send(hello[:1])
                        hello = hello[1:]
                    try:
                        if not s.recv(65536):
                            break
                    except socket.timeout:
                        continue
            except OSError:
                pass
            finally:
                s.close()
            self.stop.wait(0.2)


def silent_slots(build, work):
    node = None
    stop = threading.Event()
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "silent"), port, env={
            "VARNOK_MAX_INBOUND": "8", "VARNOK_MAX_INBOUND_PER_IP": "2",
            "VARNOK_HELLO_TIMEOUT_SECS": "15"})
        require_network(node)
        holders = [SilentHolder(port, "127.0.4.%d" % (i + 1), stop, i % 2 == 1)
                   for i in range(SILENT_IPS)]
        for h in holders:
            h.start()
        # The slots are full: newcomers are refused, or take the place of the oldest.
        node.wait_log(r"inbound (reject <- 127\.0\.4\.\d+:\d+ \(limits:|evicted <- 127\.0\.4\.)",
                      20)
        # Each try is a newcomer of its own: one IP connecting, saying Hello and hanging up
        # again and again is what the node is meant to rank below a fresh connection.
        admitted = 0
        for n in range(HONEST_TRIES):
            try:
                ping_ms(port, "127.0.6.%d" % (n + 1), timeout=3)
                admitted += 1
            except (OSError, EOFError, TimeoutError):
                pass
        print("silent slots: the honest peer got in %d times in %d" % (admitted, HONEST_TRIES))
        assert admitted * 10 >= HONEST_TRIES * 9, admitted
    finally:
        stop.set()
        if node:
            node.kill()


def flood_one(port, ip, data, stop):
    """A handshaken connection sending `data` over and over, reading what comes back."""
    p = Probe(port, source=ip)

    def drain():
        try:
            while not stop.is_set():
                p.read_msg(FLOOD_SECS + 10)
        except Exception:
            pass
    threading.Thread(target=drain, daemon=True).start()
    p.sock.settimeout(0.5)
    view = memoryview(data)
    try:
        while not stop.is_set():
            try:
                p.sock.sendall(view)
            except socket.timeout:
                continue
    except OSError:
        pass
    finally:
        p.close()


def control_floods(build, work):
    node = None
    try:
        port = free_port()
        node = start_network_node(build, os.path.join(work, "control"), port)
        require_network(node)
        floods = [("Ping", frame(PING)), ("Tip", frame(TIP, tip_body(7, b"\x11" * 32, [])))]
        figures = []
        for n, (what, one) in enumerate(floods):
            # The floods run in processes of their own, so that their sending never holds up
            # the honest pings in this one.
            stop = multiprocessing.Event()
            ip = "127.0.5.%d" % (n + 1)
            senders = [multiprocessing.Process(target=flood_one,
                                               args=(port, ip, one * 20000, stop), daemon=True)
                       for _ in range(2)]
            for t in senders:
                t.start()
            time.sleep(0.5)
            cpu0, t0 = cpu_secs(node.proc.pid), time.monotonic()
            delays = []
            while time.monotonic() - t0 < FLOOD_SECS:
                delays.append(ping_ms(port, "127.0.0.1"))
                time.sleep(0.1)
            share = (cpu_secs(node.proc.pid) - cpu0) / (time.monotonic() - t0)
            stop.set()
            for t in senders:
                t.join(10)
                if t.is_alive():
                    t.kill()
            print("%s flood: node used %.2f of a core, %s" % (what, share, ping_figures(delays)))
            figures.append((what, share, delays))
        assert node.proc.poll() is None
        for what, share, delays in figures:
            assert share < 0.5 and pings_within(delays), (what, share, sorted(delays))
    finally:
        if node:
            node.kill()


if __name__ == "__main__":
    run_scenarios("e2e_flood", connect_and_close, silent_slots, control_floods)
