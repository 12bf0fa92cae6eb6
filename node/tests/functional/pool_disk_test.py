#!/usr/bin/env python3
"""The pool's disk use against a real varnok node on a small filesystem (a 400 MB tmpfs;
skipped where mounting is not permitted).

A peer sends valid, signed, free public messages at a steady SOAK_RATE a second for SOAK_SECS
seconds (the pool_flood_items tool's items, a new sender key every 50), at the default write
budget and limits. All along:
- the database folder (its size on the filesystem, not the bytes written) stays under the
  chain's own size + 3 x the pool's item bytes + 64 MB, and the node runs on (the
  filesystem never fills);
then, after a clean stop:
- the next start reaches the menu within RESTART_BOUND_S, with every admitted item pending.
Figures are printed. POOL_DISK_SECS sets the soak's length for a measurement by hand.
"""
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (free_port, kill_started, require_network, run_scenarios,  # noqa: E402
                            sanitized, start_network_node)
from console_fatal_test import mount_tmpfs, unmount  # noqa: E402
from e2e_pool_flood_test import Peer, flood_items, read_until  # noqa: E402
from p2p_probe import (GET_MEMPOOL, PUB, SNAPSHOT, Probe, byte_string, frame,  # noqa: E402
                       parse_snapshot, varint)

SENDER = "127.0.7.1"
HONEST = "127.0.7.9"
SOAK_RATE = 25  # items a second
SOAK_SECS = int(os.environ.get("POOL_DISK_SECS", "80"))
DISK = "size=400m"
MB = 1000 * 1000
SLACK = 64 * MB
RESTART_BOUND_S = 3.0
# AddressSanitizer's node starts about three times slower (its start-up re-checks the pool).
SANITIZED_FACTOR = 3
# Room for the whole pool in one answer.
NODE_ENV = {"VARNOK_MEMPOOL_SNAPSHOT_MAX_ITEMS": "1000000",
            "VARNOK_MEMPOOL_SNAPSHOT_MAX_BYTES": str(10 * MB)}


def folder_bytes(path):
    """Bytes the folder's files take on the filesystem."""
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_blocks * 512
            except FileNotFoundError:
                pass  # removed by the database meanwhile
    return total


def pending_pubs(port):
    """The public messages of the node's pool, from one GetMempool."""
    p = Probe(port, source="127.0.7.10")
    try:
        p.send_raw(frame(GET_MEMPOOL, varint(65535) + varint(0xFFFFFFFF)))
        body = read_until(p, SNAPSHOT, 30)
        assert body is not None, "GetMempool was not answered"
        return parse_snapshot(body)[1]
    finally:
        p.close()


def soak(build, work):
    disk = os.path.join(work, "disk")
    if not mount_tmpfs(disk, DISK):
        print("pool disk skipped: mounting a tmpfs is not permitted here")
        return
    folder = os.path.join(disk, "node")
    db = os.path.join(folder, "varnok_db")
    total = SOAK_RATE * SOAK_SECS
    items = flood_items(build, total)
    item_bytes = len(items[0])
    node = None
    peers = []
    try:
        port = free_port()
        node = start_network_node(build, folder, port, env=NODE_ENV)
        require_network(node)
        chain_bytes = folder_bytes(db)
        honest = Peer(port, HONEST)
        sender = Peer(port, SENDER)
        peers += [honest, sender]
        time.sleep(0.5)

        worst = (0, 0, 0)  # (over the bound, folder size, pool bytes)
        t0 = time.monotonic()

        def send():
            for i, raw in enumerate(items):
                delay = t0 + i / SOAK_RATE - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                sender.send(frame(PUB, byte_string(raw)))
        t = threading.Thread(target=send, daemon=True)
        t.start()
        samples = 0
        while t.is_alive() or samples == 0:
            time.sleep(1)
            assert node.proc.poll() is None, "the node ended: " + node.err[-400:]
            size = folder_bytes(db)
            pool = len(honest.pubs) * item_bytes
            over = size - (chain_bytes + 3 * pool + SLACK)
            if over > worst[0] or samples == 0:
                worst = (over, size, pool)
            samples += 1
        t.join(10)
        # The last admissions and one writer turn.
        time.sleep(2)
        admitted = len(honest.pubs)
        size = folder_bytes(db)
        print("pool disk: %d items sent in %.1f s, %d admitted (%.1f MB); chain %.1f MB"
              % (total, time.monotonic() - t0, admitted, admitted * item_bytes / MB,
                 chain_bytes / MB))
        print("  database folder: %.1f MB at the end; worst %.1f MB with a %.1f MB pool "
              "(bound chain + 3 x pool + 64 MB, %.1f MB over it)"
              % (size / MB, worst[1] / MB, worst[2] / MB, worst[0] / MB))
        assert admitted >= 0.95 * total, (admitted, total)
        assert worst[0] <= 0, worst

        for p in peers:
            p.close()
        peers = []
        node.stop()
        start = time.monotonic()
        node = start_network_node(build, folder, port, env=NODE_ENV)
        restart = time.monotonic() - start
        pubs = pending_pubs(port)
        bound = RESTART_BOUND_S * (SANITIZED_FACTOR if sanitized(build) else 1)
        print("  restart after a clean stop: %.2f s (bound %.1f s); %d items pending"
              % (restart, bound, len(pubs)))
        assert restart < bound, restart
        assert len(pubs) == admitted, (len(pubs), admitted)
        node.stop()
    finally:
        for p in peers:
            p.close()
        kill_started(node)
        unmount(disk)


if __name__ == "__main__":
    run_scenarios("pool_disk", soak)
