#!/usr/bin/env python3
"""Peer discovery across hosts: three nodes in network namespaces of their own.

The test makes four namespaces (named after its pid): a hub holding a bridge, and one per
node, each joined to the bridge by a veth pair, on the private test link 10.231.25.0/24
(A .1, B .2, C .3, every node on port 24111, with VARNOK_LOCAL_NETWORK=1). No traffic leaves
these namespaces; all of them are removed at the end. It needs root and `ip netns`; without
them it prints a line starting "e2e_netns_discovery: skipped:" and passes.

1. B starts; A starts bootstrapped with B only, and the probe (inside A's namespace) gives A
   fixture branch "a". B's peers.txt learns A's address from A's Peers message.
2. C starts bootstrapped with B only. It learns A from B's Peers list and dials it itself:
   "outbound connected -> 10.231.25.1:24111" in C's log. All three reach a4.
3. Item 5 on A posts "found across hosts" in channel "mesh"; the probe's GetMempool on C
   (inside C's namespace) returns exactly the bytes of the post in A's pool.
"""
import contextlib
import ctypes
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import (MENU_READY, kill_started, quit_all, require_network,  # noqa: E402
                            run_scenarios, start_network_node, wait_until)
from p2p_probe import (Probe, fixture_blocks, fixture_hashes, pool_pubs_over,  # noqa: E402
                       push_blocks)

NAME = "e2e_netns_discovery"
PORT = 24111
NET = "10.231.25."
ADDRS = {"a": NET + "1", "b": NET + "2", "c": NET + "3"}
POST = "found across hosts"
PASSWORD = "Password1"
WAIT = 60
CLONE_NEWNET = 0x40000000
# The test link is private address space, which peers may hand out only on such a network.
PRIVATE_NET = {"VARNOK_LOCAL_NETWORK": "1"}


def ip(*args):
    return subprocess.run(["ip"] + list(args), capture_output=True, text=True, timeout=20)


def namespaces(keys=("a", "b", "c"), tag=""):
    """The hub's and each node's namespace name, from the pid (and `tag`)."""
    tag = "vk%d%s" % (os.getpid(), tag)
    return {k: "%s%s" % (tag, k) for k in ("hub",) + tuple(keys)}


def cannot_run():
    """Why the namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root for ip netns"
    if shutil.which("ip") is None:
        return "no ip command"
    return None


def make_link(ns, addrs=ADDRS, prefix_len=24, extra=()):
    """The hub with its bridge and one veth leg per node (each with its address of `addrs`),
    then the `extra` ip commands; an error text or None."""
    steps = [("netns", "add", ns["hub"]),
             ("-n", ns["hub"], "link", "add", "br0", "type", "bridge"),
             ("-n", ns["hub"], "link", "set", "br0", "up")]
    for k, addr in addrs.items():
        steps += [("netns", "add", ns[k]),
                  ("-n", ns["hub"], "link", "add", "leg" + k, "type", "veth", "peer", "name",
                   "eth0", "netns", ns[k]),
                  ("-n", ns["hub"], "link", "set", "leg" + k, "master", "br0", "up"),
                  ("-n", ns[k], "addr", "add", "%s/%d" % (addr, prefix_len), "dev", "eth0"),
                  ("-n", ns[k], "link", "set", "eth0", "up"),
                  ("-n", ns[k], "link", "set", "lo", "up")]
    steps += list(extra)
    for s in steps:
        r = ip(*s)
        if r.returncode != 0:
            return "ip %s: %s" % (" ".join(s), r.stderr.strip())
    return None


def remove_link(ns):
    for name in ns.values():
        ip("netns", "del", name)


def linked(name, ns, *link):
    """Makes the namespaces and their link (make_link's further arguments); False, after a line
    that says why, where this machine cannot, and then nothing of them is left."""
    why = cannot_run()
    if why is None:
        why = make_link(ns, *link)
        if why is not None:
            remove_link(ns)
    if why is not None:
        print("%s: skipped: %s" % (name, why))
        return False
    return True


@contextlib.contextmanager
def inside(ns_name):
    """Sockets made in the block belong to the namespace (this thread only)."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    there = os.open("/run/netns/" + ns_name, os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + ns_name)
        yield
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(there)
        os.close(home)


def pool_pubs(ns_name, host):
    with inside(ns_name):
        p = Probe(PORT, host=host)
    return pool_pubs_over(p)


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


def discovery(build, work):
    ns = namespaces()
    if not linked(NAME, ns):
        return
    nodes = {}
    hashes = fixture_hashes()
    try:
        def start(k, boot_to=None):
            boot = "%s:%d" % (ADDRS[boot_to], PORT) if boot_to else ""
            nodes[k] = start_network_node(build, os.path.join(work, k), PORT, bootstrap=boot,
                                          host=ADDRS[k], env=PRIVATE_NET,
                                          prefix=["ip", "netns", "exec", ns[k]])
            return nodes[k]

        b = start("b")
        require_network(b)
        a = start("a", "b")
        with inside(ns["a"]):
            push_blocks(PORT, fixture_blocks("a"), host=ADDRS["a"])
        a_addr = "%s:%d" % (ADDRS["a"], PORT)
        wait_until(lambda: a_addr in read(os.path.join(b.folder, "peers.txt")), WAIT,
                   "A's address in B's peers.txt")

        c = start("c", "b")
        c.wait_log(r"outbound connected -> %s\b" % a_addr.replace(".", r"\."), WAIT)
        assert a_addr in read(os.path.join(c.folder, "peers.txt"))
        for n in (a, b, c):
            assert n.wait_status(lambda s: s["local_height"] == "4", WAIT)["hash"] == hashes["a4"]

        a.send("5\nmesh\n%s\n\n%s\n" % (POST, PASSWORD))
        a.wait_for(r"OK\. Message in channel 'mesh' was queued \(fee = 0\)\.\n" + MENU_READY)
        mine = [raw for raw in pool_pubs(ns["a"], ADDRS["a"]) if POST.encode() in raw]
        assert len(mine) == 1, mine
        wait_until(lambda: mine[0] in pool_pubs(ns["c"], ADDRS["c"]), WAIT, "the post in C")
        print("%s: C dialled A from B's Peers list; the post reached C" % NAME)
        quit_all(*nodes.values())
    finally:
        kill_started(*nodes.values())
        remove_link(ns)


if __name__ == "__main__":
    run_scenarios(NAME, discovery)
