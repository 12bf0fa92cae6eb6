"""Drives one real `varnok` process over pipes, as the desktop application does.

    node = Node(build, folder, env={"VARNOK_NODE_MODE": "lite"})
    node.send("\n1\nPassword1\nPassword1\n")
    addr = node.wait_for(r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})").group(1)
    node.quit()

Every wait is bounded; the process is killed by its pid when the test ends.
"""
import atexit
import fcntl
import glob
import os
import random
import re
import select
import signal
import socket
import subprocess
import tempfile
import threading
import time

WAIT = 30  # seconds for any one expected line; generous for a loaded machine
SEED_KEY = "5a" * 32


class Node:
    def __init__(self, build, folder, env=None, prefix=None):
        """`prefix`: words run before the program (it must exec it, e.g. ip netns exec)."""
        self.build = build = os.path.abspath(build)
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
        full_env["VARNOK_LOG_DIR"] = folder
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            list(prefix or []) + [os.path.join(build, "varnok")], cwd=folder, env=full_env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            start_new_session=True)
        self.out = ""
        self.err = ""
        self.lock = threading.Condition()
        self.stop_reading_out = False
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"),
                                         daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, "err"),
                                         daemon=True)]
        for r in self.readers:
            r.start()
        self.pos = 0  # where the next wait_for starts looking in stdout

    def _read(self, stream, which):
        while True:
            if which == "out" and self.stop_reading_out:
                stream.close()
                return
            ready, _, _ = select.select([stream], [], [], 0.2)
            if not ready:
                continue
            chunk = os.read(stream.fileno(), 65536)
            with self.lock:
                if not chunk:
                    self.lock.notify_all()
                    return
                text = chunk.decode("utf-8", "replace")
                if which == "out":
                    self.out += text
                else:
                    self.err += text
                self.lock.notify_all()

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def close_output(self):
        """Stops reading standard output and closes its pipe, as a reader that goes away."""
        self.stop_reading_out = True
        self.readers[0].join(WAIT)

    def close_input(self):
        self.proc.stdin.close()

    def _wait(self, find, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                m = find()
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out; stdout tail:\n%s\nstderr:\n%s"
                                         % (self.out[-3000:], self.err[-2000:]))
                self.lock.wait(min(left, 0.5))

    def wait_for(self, pattern, timeout=WAIT):
        """The first match in stdout after the previous match; moves past it."""
        rx = re.compile(pattern)

        def find():
            return rx.search(self.out, self.pos)
        m = self._wait(find, timeout)
        self.pos = m.end()
        return m

    def wait_err(self, text, timeout=WAIT):
        return self._wait(lambda: text in self.err, timeout)

    def wait_exit(self, timeout=WAIT):
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("varnok did not exit; stdout tail:\n" + self.out[-3000:])
        for r in self.readers:
            r.join(5)
        return rc

    def interrupt(self):
        os.kill(self.proc.pid, signal.SIGINT)

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)

    def quit(self):
        """Item 0; the node must exit with status 0."""
        self.send("0\n")
        assert self.wait_exit() == 0


    # --- nodes of the end-to-end tests ------------------------------------------------------

    def has_network(self):
        """True when the ready screen's P2P row names a running network mode."""
        row = re.compile(r"^  P2P: +(.*)\n", re.M)
        m = self._wait(lambda: row.search(self.out), WAIT)
        running = r"outbound-only lite mode|listening on port \d+"
        return re.fullmatch(running, m.group(1)) is not None

    def status(self, timeout=WAIT):
        """Fields of item 3's @@STATUS@@ line."""
        self.send("3\n")
        m = self.wait_for(r"@@STATUS@@([^\n]*)\n", timeout)
        self.wait_for(MENU_READY, timeout)
        return dict(kv.split("=", 1) for kv in m.group(1).split())

    def wait_status(self, pred, timeout=WAIT, step=1.0):
        """Polls item 3 until pred(fields) holds; the last fields."""
        deadline = time.monotonic() + timeout
        while True:
            st = self.status()
            if pred(st):
                return st
            if time.monotonic() > deadline:
                raise AssertionError("status never matched; last: %r\nlog tail:\n%s"
                                     % (st, self.log()[-3000:]))
            time.sleep(step)

    def log(self):
        """The node's log files, oldest first, as one text."""
        text = ""
        for f in sorted(glob.glob(os.path.join(self.folder, "log[0-9]*")), reverse=True):
            with open(f, encoding="utf-8", errors="replace") as fh:
                text += fh.read()
        return text

    def wait_log(self, pattern, timeout=WAIT):
        """The first match of the pattern in the log; waits for it (bounded)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.log())
            if m:
                return m
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no log line %r; log tail:\n%s"
                                     % (pattern, self.log()[-3000:]))
            time.sleep(0.3)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for %d" % self.proc.pid)

    def stop(self):
        """Item 0, then the kill by pid whatever happens."""
        try:
            if self.proc.poll() is None:
                self.send("0\n")
                self.proc.wait(WAIT)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.kill()


def sanitized(build):
    """True for an AddressSanitizer build, whose shadow memory and quarantine multiply the
    resident size and whose checks slow every step."""
    with open(os.path.join(build, "varnok"), "rb") as f:
        return b"__asan_init" in f.read()


# Listen ports come from below the kernel's range for outgoing connections (32768 and up by
# default): a port the kernel handed out is free only until the next connection takes it, and
# the flood tests open thousands.
LISTEN_PORTS = range(20000, 32000)

# A test holds each port it picked until it exits: a file named after the port, holding the
# test's pid, in a folder every test on the machine shares. Other tests skip a held port, so a
# node stopped and started again finds its port free, and two tests never pick one port. The
# file of a test that died is taken over.
PORT_HOLDS = os.path.join(tempfile.gettempdir(), "varnok-test-ports")
_held_ports = []


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _release_ports():
    for path in _held_ports:
        try:
            os.unlink(path)
        except OSError:
            pass


def _hold_port(port):
    """True when this test now holds `port`: nobody alive held it."""
    os.makedirs(PORT_HOLDS, exist_ok=True)
    path = os.path.join(PORT_HOLDS, str(port))
    with open(os.path.join(PORT_HOLDS, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path) as f:
                holder = int(f.read() or 0)
            if holder and _pid_alive(holder):
                return False
        except (OSError, ValueError):
            pass
        with open(path, "w") as f:
            f.write(str(os.getpid()))
    if not _held_ports:
        atexit.register(_release_ports)
    _held_ports.append(path)
    return True


def free_port():
    """A port nothing on the machine listens on or connects from now and no other running test
    holds, picked at random; held by this test until it exits."""
    while True:
        port = random.choice(LISTEN_PORTS)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        if _hold_port(port):
            return port


# Short timers and loose caps for several nodes on one machine.
NETWORK_ENV = {
    "VARNOK_NODE_MODE": "advanced",
    "VARNOK_UPNP": "0",
    "VARNOK_SEED_IPC_KEY_HEX": SEED_KEY,
    "VARNOK_PEERS_RELOAD_SECS": "1",
    "VARNOK_RECONNECT_BACKOFFS": "1,1,2",
    "VARNOK_CONNECT_TIMEOUT_SECS": "3",
    "VARNOK_MAX_INBOUND_PER_IP": "64",
    "VARNOK_MAX_INBOUND": "64",
    "VARNOK_SYNC_SOURCE_COOLDOWN_SECS": "2",
    "VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS": "4",
    "VARNOK_SYNC_STALL_SECS": "5",
    "VARNOK_SYNC_TIP_FRESH_SECS": "30",
    "VARNOK_MEMPOOL_REQ_MIN_SECS": "1",
    "VARNOK_HELLO_TIMEOUT_SECS": "5",
    "VARNOK_INB_BAN3_SECS": "5",
    "VARNOK_INB_BAN10_SECS": "10",
}


def start_network_node(build, folder, port, bootstrap="", password="Password1", env=None,
                       new_wallet=None, host="localhost", prefix=None):
    """An advanced node listening on `port` and advertising host:port, answered through
    start-up and the wallet."""
    full = dict(NETWORK_ENV)
    full["VARNOK_SELF_ADDR"] = "%s:%d" % (host, port)
    full.update(env or {})
    if new_wallet is None:
        new_wallet = not os.path.exists(os.path.join(folder, "wallet.json"))
    node = Node(build, folder, full, prefix)
    node.port = port
    answers = "%d\n2\n%s\n" % (port, bootstrap)
    answers += "1\n%s\n%s\n" % (password, password) if new_wallet else "%s\n" % password
    node.send(answers)
    node.wait_for(r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})\n")
    node.wait_for(MENU_READY)
    return node


class NetworkMissing(Exception):
    """The node reports no running network mode: the scenario cannot run."""


def require_network(node):
    """Raises NetworkMissing (after stopping the node), which fails the test, when the node's
    start-up does not report a running network mode."""
    if not node.has_network():
        node.stop()
        raise NetworkMissing("the node reports no running network mode")


def quit_all(*nodes):
    """Item 0 on each node in turn; each must exit with status 0."""
    for node in nodes:
        node.quit()


def kill_started(*nodes):
    """Kills by pid each node that was started (None stands for one that was not)."""
    for node in nodes:
        if node:
            node.kill()


def wait_until(pred, timeout=WAIT, what="condition", step=0.3, detail=lambda: ""):
    """pred()'s first true value, polled every `step` seconds; an AssertionError (with
    detail()) after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %ss waiting for %s %s"
                                 % (timeout, what, detail()))
        time.sleep(step)


def open_seed_box(build, line):
    p = subprocess.run([os.path.join(build, "seed_box_open"), SEED_KEY], input=line,
                       capture_output=True, text=True, timeout=WAIT)
    assert p.returncode == 0, "seed box did not open: " + line
    return p.stdout.strip()


MENU_READY = r"\n=== VARNOK ===\n(?:.*\n)*?0\) Exit\n> "


def run_scenarios(name, *scenarios):
    """Parses --build, runs each scenario(build, work_folder) in one temporary folder."""
    import argparse
    import shutil
    import tempfile
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    work = tempfile.mkdtemp(prefix="varnok_%s_" % name)
    try:
        for scenario in scenarios:
            scenario(build, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%s ok" % name)
