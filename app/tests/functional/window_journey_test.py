#!/usr/bin/env python3
"""A person's first starts of the real varnok_app window, driven through WebKitWebDriver.

Xvfb and openbox on a free display; the program is copied into a temporary program folder (so
its saved state, gui_save next to the executable, lands there) and started by WebKitWebDriver
with VARNOK_NODE_EXE naming the real node in a temporary node folder (standalone: no peers
file, no peer given).

0. Without VARNOK_APP_AUTOMATION=1 the window takes no automation session; with it, it does.
1. First start: the onboarding asks for the node mode; lite; create a wallet with a password;
   the seed backup shows the words; the application phase shows the real node's status.
2. A click on the title bar's close button ends the program and kills the node child.
3. Second start: the saved lite mode starts the node again and asks for the password; a wrong
   one is refused, the right one unlocks the wallet it created and reaches the application.
4. Third start with the node program gone: the page shows the search's message; no child.
Screenshots in <build>/screenshots/window-journey/. Skipped only without Xvfb or WebKitWebDriver.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from desktop_support import alive, descendants, start_display, stop_all, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "node", "tests", "functional"))
from console_driver import free_port  # noqa: E402

PASSWORD = "Journey12"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
NODE_ENV = {"VARNOK_UPNP": "0"}


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class Driver:
    """The few WebDriver calls the journey needs, over loopback HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.sid = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body if body is not None else {}).encode() if method == "POST" else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"{method} {path}: {e.code} {e.read()[:400]!r}") from None

    def start(self, binary, timeout):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []}}}}
        self.sid = self.call("POST", "/session", caps, timeout=timeout)["sessionId"]

    def s(self, method, path, body=None, timeout=60):
        return self.call(method, f"/session/{self.sid}{path}", body, timeout)

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, css, timeout=60, text=None):
        probe = ("const e = document.querySelector(arguments[0]);"
                 "return e && e.getClientRects().length ? e.innerText : null;")
        def shown():
            t = self.js(probe, css)
            return [t] if t is not None and (text is None or re.search(text, t)) else None
        return wait_until(f"{css}" + (f" /{text}/" if text else ""), shown, timeout)[0]

    def find(self, css):
        return self.s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css, timeout=60):
        self.wait(css, timeout)
        self.s("POST", f"/element/{self.find(css)}/click")

    def fill(self, css, text):
        self.wait(css)
        eid = self.find(css)
        self.s("POST", f"/element/{eid}/clear")
        self.s("POST", f"/element/{eid}/value", {"text": text})



def step(d, name, timeout=60):
    d.wait(f'[data-testid="onboarding"][data-step="{name}"]', timeout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    for tool in ("Xvfb", "WebKitWebDriver"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing (scripts/install-deps.sh installs it)")
            return 0
    for tool in ("openbox", "xprop", "import"):
        if not shutil.which(tool):
            raise SystemExit(f"window_journey_test: {tool} is missing (scripts/install-deps.sh)")
    app, varnok = os.path.join(build, "varnok_app"), os.path.join(build, "varnok")
    for prog in (app, varnok):
        assert os.path.exists(prog), f"{prog} is not built"
    varnok = os.path.realpath(varnok)
    shots = os.path.join(build, "screenshots", "window-journey")
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)

    began = time.monotonic()
    tmp = os.path.realpath(tempfile.mkdtemp(prefix="varnok-window-journey-"))
    procs = []
    try:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VARNOK_NODE_EXE")}
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env = start_display(env, "1400x1000", procs)

        program_dir = os.path.join(tmp, "program")
        node_dir = os.path.join(tmp, "node")
        os.makedirs(program_dir)
        os.makedirs(node_dir)
        binary = os.path.join(program_dir, "varnok_app")
        shutil.copy2(app, binary)
        node_exe = os.path.join(node_dir, "varnok")
        os.symlink(varnok, node_exe)
        run_env = dict(env, VARNOK_APP_AUTOMATION="1", VARNOK_NODE_EXE=node_exe, **NODE_ENV)

        def start_window(session_timeout=90, automation=True):
            port = free_port()
            drv_env = run_env if automation else {k: v for k, v in run_env.items()
                                                  if k != "VARNOK_APP_AUTOMATION"}
            drv_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=drv_env,
                                        cwd=tmp, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            procs.append(drv_proc)
            d = Driver(port)
            wait_until("WebKitWebDriver", lambda: _answers(d), 30)
            t = time.monotonic()
            d.start(binary, session_timeout)
            windows = [p for p in descendants(drv_proc.pid) if exe_of(p) == binary]
            assert len(windows) == 1, f"one varnok_app expected under the driver: {windows}"
            return d, drv_proc, windows[0], time.monotonic() - t

        # The screen as X has it (the driver's own screenshot call can stall on this machine).
        def shot(name):
            subprocess.run(["import", "-window", "root", os.path.join(shots, name + ".png")],
                           env=env, timeout=30, check=True)

        def node_children(pid):
            return [p for p in descendants(pid) if exe_of(p) == varnok and alive(p)]

        def close_window(d, drv_proc, pid, node):
            d.wait("button.winbtn.close")
            close = d.find("button.winbtn.close")
            try:  # the window may go before the driver has answered the click
                d.s("POST", f"/element/{close}/click", timeout=15)
            except (AssertionError, OSError):
                pass
            wait_until("varnok_app to end", lambda: not alive(pid), 30)
            assert node is None or not alive(node), "the node outlived the window"
            drv_proc.send_signal(signal.SIGTERM)
            drv_proc.wait(15)

        # 0. Without the test setting the window takes no automation session: the driver
        # waits in vain (a session with it takes a few seconds here).
        try:
            start_window(session_timeout=15, automation=False)
            raise AssertionError("an automation session without VARNOK_APP_AUTOMATION")
        except (TimeoutError, OSError):
            pass
        for p in descendants(procs[-1].pid):
            if exe_of(p) == binary:
                os.kill(p, signal.SIGTERM)
                wait_until("the window without automation to end", lambda: not alive(p), 30)
        procs[-1].send_signal(signal.SIGTERM)
        procs[-1].wait(15)

        # 1. First start: onboarding, a new wallet, the application with the node's status.
        d, drv_proc, pid, session_s = start_window()
        step(d, "mode", 60)
        shot("01-mode")
        d.click('[data-testid="mode-lite"]')
        step(d, "choose", 90)
        node = wait_until("the node child", lambda: node_children(pid), 30)
        assert len(node) == 1, node
        node = node[0]
        with open(f"/proc/{node}/environ", "rb") as f:
            assert b"VARNOK_NODE_MODE=lite" in f.read().split(b"\0")
        assert os.readlink(f"/proc/{node}/cwd") == node_dir
        shot("02-choose")
        d.click('[data-testid="choose-create"]')
        d.fill('[data-testid="create-password"]', PASSWORD)
        d.fill('[data-testid="create-repeat"]', PASSWORD)
        shot("03-create")
        d.click('[data-testid="create-submit"]')
        d.wait('[data-testid="seed-backup"]', 90)
        words = d.js("return [...document.querySelectorAll('[data-testid=\"seed-words\"] "
                     ".word .mono')].map((e) => e.innerText)")
        assert len(words) >= 12 and all(re.fullmatch(r"[a-z]+", w) for w in words), words
        shot("04-seed")
        d.click('[data-testid="seed-saved"]')
        d.wait('[data-testid="app-frame"]', 60)
        height = d.wait('[data-testid="node-height"]', 60, text=r"^\d+$")
        status = d.wait('[data-testid="node-status"]', 60, text=r"\d")
        sync = d.wait('[data-testid="sync-word"]', 60, text=r"\S")
        assert "Node running" in status, status
        shot("05-application")
        print(f"first start: session in {session_s:.1f} s; {len(words)} seed words; "
              f"height {height}, status {status.strip()!r}, sync {sync.strip()!r}")
        saved = os.listdir(os.path.join(program_dir, "gui_save"))
        assert "settings.dat" in saved, saved
        assert os.path.exists(os.path.join(node_dir, "wallet.json")), os.listdir(node_dir)

        # 2. Closing the window kills the node.
        close_window(d, drv_proc, pid, node)

        # 3. Second start: the saved mode starts the node; the wallet unlocks.
        d, drv_proc, pid, session_s = start_window()
        step(d, "unlock", 90)
        shot("06-unlock")
        d.fill('[data-testid="unlock-password"]', "Wrong1234")
        d.click('[data-testid="unlock-submit"]')
        error = d.wait('[data-testid="onb-error"]', 60, text=r"\S")
        shot("07-wrong-password")
        d.fill('[data-testid="unlock-password"]', PASSWORD)
        d.click('[data-testid="unlock-submit"]')
        d.wait('[data-testid="app-frame"]', 60)
        d.wait('[data-testid="node-height"]', 60, text=r"^\d+$")
        assert not d.js("return !!document.querySelector('[data-testid=\"seed-backup\"]')")
        shot("08-unlocked")
        node = node_children(pid)
        assert len(node) == 1, node
        close_window(d, drv_proc, pid, node[0])

        # 4. Third start with the node program gone: the page says so, no child is left.
        os.unlink(node_exe)
        d, drv_proc, pid, _ = start_window()
        missing = "varnok was not found. Put it next to the GUI"
        d.wait('[data-testid="onboarding"]', 60, text=re.escape(missing))
        shot("09-no-node")
        assert not node_children(pid)
        close_window(d, drv_proc, pid, None)
        print(f"second start: session in {session_s:.1f} s; wrong password: {error.strip()!r}")
        print(f"screenshots: {shots} ({len(os.listdir(shots))}); "
              f"journey {time.monotonic() - began:.1f} s")
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


def _answers(d):
    try:
        return d.call("GET", "/status", timeout=5) is not None
    except (OSError, AssertionError):
        return False


if __name__ == "__main__":
    sys.exit(main())
