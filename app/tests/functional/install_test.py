#!/usr/bin/env python3
"""`cmake --install` into a temporary prefix, then the installed copy at work.

1. The layout: the programs in PREFIX/lib/varnok, stripped (no symbol table, no debug
   sections), links to them in PREFIX/bin, the menu entry (whose Exec names the installed
   window program) and the hicolor icons. install_manifest.txt lists every file and link of
   them.
2. The installed command layer, started through its link in PREFIX/bin from another folder,
   with no VARNOK_NODE_EXE: node_start finds the installed node next to itself, the child runs
   PREFIX/lib/varnok/varnok in that folder; a saved-state write lands in
   PREFIX/lib/varnok/gui_save. End of input stops the child.
3. The same as a user who may not write PREFIX/lib/varnok (the user nobody when the test runs
   as root, else the folder made read-only): the child runs in ~/.local/share/varnok, with
   peers.txt copied there from the program folder, and gui_save lives there too.
4. `make uninstall` removes every file and link the manifest lists and every folder the
   installation made that is then empty: no empty folder is left under the prefix (which the
   installation made too); the program folder holding a wallet and the folders above it
   stay, and so does the user's data folder.
"""
import argparse
import json
import os
import queue
import re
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


def unstripped_sections(path):
    """The sections of an ELF file that stripping removes: the symbol table and debug data."""
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    names = re.findall(r"\]\s+(\S+)", out)
    assert ".text" in names, out[:2000]
    return [n for n in names if n == ".symtab" or n.startswith(".debug")]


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
        kept = unstripped_sections(real)
        assert not kept, f"{real} is not stripped: {kept}"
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

    # The manifest names every file and link the installation put.
    with open(os.path.join(build, "install_manifest.txt")) as f:
        manifest = set(f.read().split("\n")) - {""}
    put = {os.path.join(d, n) for d, ds, fs in os.walk(prefix) for n in fs + ds
           if not os.path.isdir(os.path.join(d, n)) or os.path.islink(os.path.join(d, n))}
    assert manifest == put, f"manifest {sorted(manifest ^ put)}"

    # 2. Run by a user who may write the program folder: state beside the programs.
    elsewhere = os.path.join(tmp, "elsewhere")
    os.makedirs(elsewhere)
    check_session(prefix, elsewhere, progdir, None)

    # 3. Run by a user who may not: state in that user's data folder, peer files copied there.
    with open(os.path.join(progdir, "peers.txt"), "w") as f:
        f.write("localhost:4070\n")
    os.chmod(tmp, 0o755)
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    user = None
    if os.geteuid() == 0:
        user = NOBODY
        os.chown(home, NOBODY, NOBODY)
        os.chmod(elsewhere, 0o777)
    else:
        os.chmod(progdir, 0o555)
    data = os.path.join(home, ".local", "share", "varnok")
    check_session(prefix, elsewhere, data, user, {"HOME": home})
    with open(os.path.join(data, "peers.txt")) as f:
        assert f.read() == "localhost:4070\n"
    os.chmod(progdir, 0o755)

    # 4. `make uninstall` takes back exactly what was put: programs, links, entry and icons go;
    # state in the program folder and in the user's data folder stays.
    with open(os.path.join(progdir, "wallet.json"), "w") as f:
        f.write("{}")
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(__file__)))))
    r = subprocess.run(["make", "--no-print-directory", "-C", source, "uninstall",
                        f"BUILD={build}"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    left = [p for p in manifest if os.path.lexists(p)]
    assert not left, f"left after uninstall: {left}"
    empty = [d for d, ds, fs in os.walk(prefix) if not ds and not fs]
    assert not empty, f"empty folders left after uninstall: {empty}"
    stays = {os.path.relpath(d, prefix) for d, _, _ in os.walk(prefix)}
    assert {".", "lib", os.path.join("lib", "varnok")} <= stays and not stays & {
        "bin", "share"}, sorted(stays)
    assert os.path.exists(os.path.join(progdir, "wallet.json"))
    assert os.path.exists(os.path.join(data, "gui_save", "settings.dat"))
    subprocess.run(["rm", "-rf", tmp], check=True)


NOBODY = 65534


def check_session(prefix, cwd, state, user, extra_env=None):
    """The installed command layer, started through its link in PREFIX/bin from `cwd` with no
    VARNOK_NODE_EXE: node_start finds the installed node next to itself and runs it in `state`,
    where a saved-state write lands too (in gui_save). End of input stops the child."""
    progdir = os.path.join(prefix, "lib", "varnok")
    env = {k: v for k, v in os.environ.items() if k not in ("VARNOK_NODE_EXE", "XDG_DATA_HOME")}
    env.update(extra_env or {})
    app = subprocess.Popen([os.path.join(prefix, "bin", "varnok_app_headless")], cwd=cwd,
                           env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True, user=user, group=user)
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
        assert os.readlink(f"/proc/{node}/cwd") == state
        wait_for_file(os.path.join(state, "log1"), node)
        saved, _ = call("gui_write", {"name": "settings.dat", "data": "x"})
        assert saved["ok"], saved
        with open(os.path.join(state, "gui_save", "settings.dat")) as f:
            assert f.read() == "x"
        print(f"node_start as uid {user if user is not None else os.geteuid()}: "
              f"{answer['value']!r}, node in {state}")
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


def wait_for_file(path, pid, timeout=30):
    """The node opens its log at start-up: a node that cannot write its folder ends instead."""
    end = time.monotonic() + timeout
    while not os.path.exists(path):
        assert alive(pid), f"the node ended before writing {path}"
        assert time.monotonic() < end, f"no {path} after {timeout}s"
        time.sleep(0.05)


if __name__ == "__main__":
    sys.exit(main())
