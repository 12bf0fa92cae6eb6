#!/usr/bin/env python3
"""A peer that hangs up right after the handshake, and a damaged peers.txt.

Node A is bootstrapped with a listener of this test that answers every connection by
echoing A's Hello and closing at once. A's back-off list is "3" and its outbound manager runs
every second; its peers.txt holds bytes that are not UTF-8.

1. Over 12 s the listener sees at most 5 handshakes (one per back-off wait, not one per
   round trip), A's log grows by less than 20 KiB and peerstrue.bin is replaced at most once
   a second.
2. The damaged peers.txt is warned about once in those 12 s although every cycle reads it;
   after the file changes (still damaged) there is exactly one more warning.
"""
import os
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            start_network_node, wait_until)
from p2p_probe import HELLO, FakePeer, Reader  # noqa: E402

WINDOW = 12
BACKOFF = 3
DAMAGED = "cannot be read as UTF-8 text; it is left unchanged"


class HangUpPeer(FakePeer):
    """Accepts, reads the first frame (A's Hello), sends it back, closes; counts."""

    def __init__(self):
        super().__init__()
        self.handshakes = []

    def serve(self, conn):
        with conn:
            conn.settimeout(5)
            try:
                head = self._exact(conn, 4)
                body = self._exact(conn, struct.unpack("<I", head)[0])
                if Reader(body).varint() == HELLO:
                    conn.sendall(head + body)
                    self.handshakes.append(time.monotonic())
            except (OSError, EOFError):
                pass

    @staticmethod
    def _exact(conn, n):
        out = b""
        while len(out) < n:
            chunk = conn.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out


def inode_watch(path, stop, seen):
    """Records every new (inode, mtime) of the file until told to stop."""
    last = None
    while not stop.is_set():
        try:
            st = os.stat(path)
            now = (st.st_ino, st.st_mtime_ns)
            if now != last:
                seen.append(now)
                last = now
        except FileNotFoundError:
            pass
        time.sleep(0.01)


def flapping(build, work):
    peer = HangUpPeer()
    peer.start()
    folder = os.path.join(work, "a")
    os.makedirs(folder)
    with open(os.path.join(folder, "peers.txt"), "wb") as f:
        f.write(b"\xff\xfe not text\n")
    a = None
    try:
        a = start_network_node(build, folder, free_port(),
                               bootstrap="localhost:%d" % peer.port,
                               env={"VARNOK_RECONNECT_BACKOFFS": str(BACKOFF)})
        require_network(a)
        wait_until(lambda: peer.handshakes, 20, "a first handshake")
        log_before = len(a.log().encode())
        start = time.monotonic()
        first = len(peer.handshakes)
        stop, writes = threading.Event(), []
        watch = threading.Thread(target=inode_watch,
                                 args=(os.path.join(folder, "peerstrue.bin"), stop, writes),
                                 daemon=True)
        watch.start()
        time.sleep(WINDOW)
        stop.set()
        watch.join(5)
        count = len(peer.handshakes) - first
        grown = len(a.log().encode()) - log_before
        print("hang-up peer: %d handshakes in %d s, log +%d bytes, peerstrue.bin replaced "
              "%d times" % (count, WINDOW, grown, len(writes)))
        assert 1 <= count <= WINDOW // BACKOFF + 1, count
        assert grown < 20 * 1024, grown
        assert len(writes) <= WINDOW + 2, len(writes)

        warnings = a.log().count(DAMAGED)
        print("damaged peers.txt: %d warning(s) in %.0f s" % (warnings,
                                                               time.monotonic() - start + 3))
        assert warnings == 1, warnings
        with open(os.path.join(folder, "peers.txt"), "ab") as f:
            f.write(b"\xff still not text\n")
        wait_until(lambda: a.log().count(DAMAGED) == 2, 10, "a warning for the changed file")
        time.sleep(3)
        assert a.log().count(DAMAGED) == 2
        a.quit()
    finally:
        peer.close()
        kill_started(a)


if __name__ == "__main__":
    run_scenarios("e2e_flapping_peer", flapping)
