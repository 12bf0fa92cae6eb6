"""Drives one real `varnok` process over pipes, as the desktop application does.

    node = Node(build, folder, env={"VARNOK_NODE_MODE": "lite"})
    node.send("\n1\nPassword1\nPassword1\n")
    addr = node.wait_for(r"@@WALLET_ADDR@@ addr=([0-9a-f]{64})").group(1)
    node.send("0\n"); assert node.wait_exit() == 0

Every wait is bounded; the process is killed by its pid when the test ends.
"""
import os
import re
import select
import signal
import subprocess
import threading
import time

WAIT = 30  # seconds for any one expected line; generous for a loaded machine
SEED_KEY = "5a" * 32


class Node:
    def __init__(self, build, folder, env=None):
        self.build = build = os.path.abspath(build)
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("VARNOK_")}
        full_env["VARNOK_LOG_DIR"] = folder
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            [os.path.join(build, "varnok")], cwd=folder, env=full_env,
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
