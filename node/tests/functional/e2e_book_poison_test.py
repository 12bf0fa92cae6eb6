#!/usr/bin/env python3
"""The address book and the outbound cap under peers that lie about addresses.

Addresses handed to the victim are 255.255.255.255:P (refused by the kernel at once, so no
packet leaves the machine). Peers may hand out such an address only to a node that lives on a
private network, so the nodes that take them run with VARNOK_LOCAL_NETWORK=1.

1. Cap: node A's peers.txt lists six listeners of this test that complete the handshake and
   keep the session; VARNOK_MAX_OUTBOUND is 2. Two of them get a session from A, and over
   6 s more no more than 2 hold a connection from A at any moment.
2. Poisoning: node V syncs fixture blocks a1..a3 from the honest node H (its bootstrap
   peer). 21 short inbound sessions from 127.0.0.1 each send V one Peers message of 512 new
   addresses. V's peers.txt then holds at most 1/16 of its 10,000-entry cap from that IP and
   still H's line. H stops; V fails to reach it twice (enough for big-list pruning); H
   comes back on its port and gets block a4. V reconnects and reaches a4 within
   30 s of H's return (the time is printed).
3. Spellings: node B has 255.255.255.255:4070 in peersnc.txt. A Peers message brings
   255.255.255.255:04070, [::ffff:255.255.255.255]:4070, [::ffff:ffff:ffff]:4070,
   [0:0:0:0:0:ffff:255.255.255.255]:4070 and the unbanned 255.255.255.255:4071. B dials
   4071; within 4 s more it dials no spelling of 4070 and its peers.txt holds none.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, quit_all, require_network,  # noqa: E402
                            run_scenarios, start_network_node, wait_until)
from p2p_probe import (HELLO, PEERS, PING, PONG, FakePeer, Probe, Reader, byte_string,  # noqa: E402
                       fixture_blocks, frame, hello_body, parse_hello, push_blocks, varint)

RECONNECT_GOAL = 30
POISON = "255.255.255.255"
TAKES_ANY_ADDRESS = {"VARNOK_LOCAL_NETWORK": "1"}


def peers_frame(addrs):
    return frame(PEERS, varint(len(addrs)) + b"".join(byte_string(a.encode()) for a in addrs))


def hand_peers(probe, addrs):
    """Hands the node a Peers message of `addrs` over an open session, which it then closes;
    the Ping's answer shows the message was read."""
    try:
        probe.send_raw(peers_frame(addrs))
        probe.ping()
    finally:
        probe.close()


def send_peers(port, addrs, source=None):
    """One inbound session from `source` that hands the node a Peers message of `addrs`."""
    hand_peers(Probe(port, source=source), addrs)


def poison(first, count=512):
    """`count` poison addresses from port `first` on."""
    return ["%s:%d" % (POISON, first + i) for i in range(count)]


def book(folder):
    try:
        with open(os.path.join(folder, "peers.txt")) as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


class KeepingPeer(FakePeer):
    """A listener that completes the handshake, answers Pings and keeps every connection;
    records the largest number held at once."""

    def __init__(self, tally, host="127.0.0.1", port=0):
        super().__init__(threaded=True, host=host, port=port)
        self.tally = tally

    def serve(self, conn):
        try:
            who = conn.getpeername()[0]
        except OSError:
            who = None
        self.tally.enter(who)
        try:
            conn.settimeout(1)
            buf = b""
            while not self.stop.is_set():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= 4 and len(buf) >= 4 + struct.unpack("<I", buf[:4])[0]:
                    n = struct.unpack("<I", buf[:4])[0]
                    body, buf = buf[4:4 + n], buf[4 + n:]
                    r = Reader(body)
                    tag = r.varint()
                    if tag == HELLO:
                        h = parse_hello(body[r.pos:])
                        conn.sendall(frame(HELLO, hello_body(
                            h["version"], h["network_id"], h["genesis_hex"], None,
                            h["lock_id"], h["deps_id"])))
                    elif tag == PING:
                        conn.sendall(frame(PONG))
        except OSError:
            pass
        finally:
            conn.close()
            self.tally.leave(who)


class Tally:
    """Connections held now and at most at once, in all and by the connecting IP."""

    def __init__(self):
        self.lock = threading.Lock()
        self.now = 0
        self.peak = 0
        self.now_by = {}
        self.peak_by = {}

    def enter(self, who=None):
        with self.lock:
            self.now += 1
            self.peak = max(self.peak, self.now)
            self.now_by[who] = self.now_by.get(who, 0) + 1
            self.peak_by[who] = max(self.peak_by.get(who, 0), self.now_by[who])

    def leave(self, who=None):
        with self.lock:
            self.now -= 1
            self.now_by[who] -= 1


def outbound_cap(build, work):
    tally = Tally()
    peers = [KeepingPeer(tally) for _ in range(6)]
    for p in peers:
        p.start()
    folder = os.path.join(work, "cap")
    os.makedirs(folder)
    with open(os.path.join(folder, "peers.txt"), "w") as f:
        f.write("".join("localhost:%d\n" % p.port for p in peers))
    a = None
    try:
        a = start_network_node(build, folder, free_port(), env={"VARNOK_MAX_OUTBOUND": "2"})
        require_network(a)
        wait_until(lambda: tally.now >= 2, 20, "two outbound sessions")
        time.sleep(6)
        print("outbound cap 2: at most %d sessions held at once" % tally.peak)
        assert tally.peak <= 2, tally.peak
        a.quit()
    finally:
        for p in peers:
            p.close()
        kill_started(a)


class HonestAndVictim:
    """Node H with fixture blocks a1..a3 and node V bootstrapped with it (localhost:H)."""

    def __init__(self, build, work):
        self.build = build
        self.blocks = fixture_blocks("a")
        self.port_h, self.port_v = free_port(), free_port()
        self.folder_h, self.folder_v = os.path.join(work, "h"), os.path.join(work, "v")
        self.honest = "localhost:%d" % self.port_h
        self.h = self.v = None

    def start(self, env):
        """Starts H, then V, which syncs a1..a3 from it."""
        self.h = start_network_node(self.build, self.folder_h, self.port_h)
        require_network(self.h)
        push_blocks(self.port_h, self.blocks[:3])
        self.v = start_network_node(self.build, self.folder_v, self.port_v,
                                    bootstrap=self.honest, env=env)
        self.v.wait_status(lambda s: s["local_height"] == "3", 60)

    def stop_honest(self):
        """Stops H and waits until V has failed to reach it twice."""
        self.h.stop()
        self.h = None
        wait_until(lambda: self.v.log().count("connect %s failed" % self.honest) >= 2, 30,
                   "two failed connects to the stopped honest peer")

    def honest_back(self, goal):
        """Starts H again on its port with block a4; the seconds V takes to have a4 (at most
        `goal`)."""
        self.h = start_network_node(self.build, self.folder_h, self.port_h)
        back = time.monotonic()
        push_blocks(self.port_h, self.blocks[3:4])
        self.v.wait_status(lambda s: s["local_height"] == "4", goal)
        return time.monotonic() - back

    def poisoned_book(self):
        """The poison entries of V's peers.txt, and whether H's line is still there."""
        entries = book(self.folder_v)
        return sum(1 for e in entries if e.startswith(POISON)), self.honest in entries


def poisoning(build, work):
    pair = HonestAndVictim(build, work)
    honest = pair.honest
    try:
        pair.start(TAKES_ANY_ADDRESS)
        v = pair.v

        started = time.monotonic()
        for m in range(21):
            send_peers(pair.port_v, poison(1 + m * 512))
        poisoned, kept = pair.poisoned_book()
        print("poisoning: 21 x 512 addresses in %.1f s; peers.txt holds %d of them, honest "
              "line %s" % (time.monotonic() - started, poisoned, "kept" if kept else "gone"))
        assert poisoned <= 10000 // 16, poisoned
        assert kept, book(pair.folder_v)[:5]

        pair.stop_honest()
        time.sleep(1)
        took = pair.honest_back(RECONNECT_GOAL)
        print("honest peer back: V at a4 %.1f s after its return" % took)
        assert took <= RECONNECT_GOAL, took
        assert "prune peer after failures: %s" % honest not in v.log()
        quit_all(pair.v, pair.h)
    finally:
        kill_started(pair.v, pair.h)


def spellings(build, work):
    banned = POISON + ":4070"
    respelled = ["%s:04070" % POISON, "[::ffff:%s]:4070" % POISON, "[::ffff:ffff:ffff]:4070",
                 "[0:0:0:0:0:ffff:%s]:4070" % POISON]
    control = POISON + ":4071"
    folder = os.path.join(work, "bans")
    os.makedirs(folder)
    with open(os.path.join(folder, "peersnc.txt"), "w") as f:
        f.write(banned + "\n")
    port = free_port()
    b = None
    try:
        b = start_network_node(build, folder, port, env=TAKES_ANY_ADDRESS)
        require_network(b)
        send_peers(port, respelled + [control])
        b.wait_log(r"connect %s failed" % control.replace(".", r"\."), 20)
        time.sleep(4)
        log = b.log()
        dialled = sum(log.count("connect %s " % s) for s in [banned] + respelled)
        entries = [e for e in book(folder) if e.startswith((POISON, "["))]
        print("banned endpoint in other spellings: dialled %d times, %d in peers.txt"
              % (dialled, sum(1 for e in entries if e != control)))
        assert dialled == 0, dialled
        assert entries == [control], entries
        b.quit()
    finally:
        kill_started(b)


if __name__ == "__main__":
    run_scenarios("e2e_book_poison", outbound_cap, poisoning, spellings)
