#!/usr/bin/env python3
"""`cmake --install` into a temporary prefix, then the installed copy at work.

1. The layout: the programs in PREFIX/lib/varnok, links to them in PREFIX/bin, the menu entry
   (whose Exec names the installed window program) and the hicolor icons.
2. The installed command layer, started through its link in PREFIX/bin from another folder,
   with no VARNOK_NODE_EXE: node_start finds the installed node next to itself, the child runs
   PREFIX/lib/varnok/varnok in that folder and asks for its wallet; a saved-state write lands
   in PREFIX/lib/varnok/gui_save. End of input stops the child.
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

from desktop_support import alive

ICONS = {"32x32": 32, "128x128": 128, "256x256": 256}


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG"
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(c) for c in f.read().split()]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    for prog in ("varnok", "varnok_app", "varnok_app_headless"):
        if not os.path.exists(os.path.join(build, prog)):
            print(f"skipped: {prog} is not built in {build}")
            return
    tmp = tempfile.mkdtemp(prefix="varnok-install-")
    prefix = os.path.join(tmp, "prefix")
    r = subprocess.run(["cmake", "--install", build, "--prefix", prefix], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr

    # 1. The layout.
    progdir = os.path.join(prefix, "lib", "varnok")
    for prog in ("varnok", "varnok_app", "varnok_app_headless"):
        real = os.path.join(progdir, prog)
        assert os.path.isfile(real) and os.access(real, os.X_OK), f"{real} missing"
        link = os.path.join(prefix, "bin", prog)
        assert os.path.islink(link), f"{link} is not a link"
        assert os.readlink(link) == os.path.join("..", "lib", "varnok", prog), os.readlink(link)
        assert os.path.samefile(link, real)
    with open(os.path.join(prefix, "share", "applications", "varnok.desktop")) as f:
        entry = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
    assert entry["Type"] == "Application" and entry["Icon"] == "varnok", entry
    assert entry["Exec"] == os.path.join(prefix, "bin", "varnok_app"), entry["Exec"]
    assert os.path.samefile(entry["Exec"], os.path.join(progdir, "varnok_app"))
    for folder, side in ICONS.items():
        icon = os.path.join(prefix, "share", "icons", "hicolor", folder, "apps", "varnok.png")
        assert png_size(icon) == (side, side), f"{icon}: {png_size(icon)}"
    print("layout:", ", ".join(sorted(os.path.relpath(os.path.join(d, f), prefix)
                                      for d, _, fs in os.walk(prefix) for f in fs)))

    # 2. The installed copy finds its node next to itself.
    env = {k: v for k, v in os.environ.items() if k != "VARNOK_NODE_EXE"}
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    app = subprocess.Popen([os.path.join(prefix, "bin", "varnok_app_headless")], cwd=elsewhere,
                           env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(l) for l in app.stdout], daemon=True).start()

    def call(cmd, args, timeout=90):
        app.stdin.write(json.dumps({"cmd": cmd, "args": args}) + "\n")
        app.stdin.flush()
        end = time.monotonic() + timeout
        seen = []
        while True:
            try:
                msg = json.loads(lines.get(timeout=max(0.1, end - time.monotonic())))
            except queue.Empty:
                raise AssertionError(f"no answer to {cmd} in {timeout}s; events: {seen[-10:]}")
            if "event" in msg:
                seen.append(msg)
                continue
            return msg, seen

    node = None
    try:
        answer, events = call("node_start", {"id": 1, "exe": "", "cwd": "", "port": "",
                                             "peer": "", "mode": "lite"})
        assert answer["ok"], answer
        kids = children(app.pid)
        assert len(kids) == 1, f"one node child expected: {kids}"
        node = kids[0]
        assert os.readlink(f"/proc/{node}/exe") == os.path.join(progdir, "varnok")
        assert os.readlink(f"/proc/{node}/cwd") == progdir
        saved, _ = call("gui_write", {"name": "settings.dat", "data": "x"})
        assert saved["ok"], saved
        with open(os.path.join(progdir, "gui_save", "settings.dat")) as f:
            assert f.read() == "x"
        print(f"node_start: {answer['value']!r}, node {os.readlink(f'/proc/{node}/exe')}")
    finally:
        app.stdin.close()
        try:
            app.wait(30)
        except subprocess.TimeoutExpired:
            app.kill()
            app.wait()
            raise
    assert app.returncode == 0, app.returncode
    assert node is None or not alive(node), "the node outlived the application"
    subprocess.run(["rm", "-rf", tmp], check=True)


if __name__ == "__main__":
    sys.exit(main())
