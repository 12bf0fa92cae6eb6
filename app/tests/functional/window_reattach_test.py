#!/usr/bin/env python3
"""The real varnok_app window takes up its running node again after its web process ends.

Xvfb and openbox; a peer node on loopback; varnok_app (a copy in a program folder of its own)
over the real varnok in advanced mode, port forwarding off, with a test script that the shell
runs in every page it loads:
1. The page creates a wallet; its seed backup dialog is left open (not confirmed); once the
   node is connected and synced, solo mining starts on one thread.
2. kill -9 of the web process. The page that the new web process loads must show the
   application phase within 3 s of its load, with solo mining running, and offer the seed
   backup again behind the wallet password (which then shows the words); no command that
   starts, stops or answers a node goes out.
3. The same node process, still mining (it keeps using a core), and its TCP connection to the
   peer the same socket as before the kill.
Figures printed: the reloaded page's load to application phase, the kill to application phase.
Screenshot in <build>/screenshots/window-reattach.png.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from desktop_support import alive, descendants, start_display, stop_all, wait_until
from window_test import (NODE_TUNABLES, PROBE_JS, Proc, own_program, real_node_folder,
                         web_processes, windows)

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "node", "tests", "functional"))
from console_driver import free_port, start_network_node  # noqa: E402

PASSWORD = "Reattach12"
# A traced command of the page: its name.
CALL = r'call \{(?:.*"cmd":"(\w+)")?.* answered in'

FIRST_SCRIPT = PROBE_JS + r"""
(async () => {
    try {
        await click('[data-testid="mode-advanced"]');
        await fill('[data-testid="node-port"]', 'PORT');
        if (shown('[data-testid="node-forwarding"]').getAttribute('aria-checked') === 'true')
            await click('[data-testid="node-forwarding"]');
        await click('[data-testid="node-start"]');
        await click('[data-testid="choose-create"]');
        await fill('[data-testid="create-password"]', 'PASSWORD');
        await fill('[data-testid="create-repeat"]', 'PASSWORD');
        await click('[data-testid="create-submit"]');
        // The backup dialog shows the words and stays open: the backup is not confirmed.
        await until('the seed words', () => shown('[data-testid="seed-words"] .word'));
        await until('the connected node', () => shown('[data-testid="node-status"] .dot.ok'));
        await goto('mining');
        await click('.modecard');
        await fill('[data-testid="threads"]', '1');
        await click('[data-testid="mining-start"]');
        const msg = await until('solo mining', () => {
            const t = shown('[data-testid="mining-msg"]')?.innerText ?? '';
            return /Solo mining is running/.test(t) && t;
        });
        trace('mining', { msg, backup: !!shown('[data-testid="seed-backup"]') });
    } catch (e) {
        trace('error', String(e));
    }
})();
"""

RELOADED_SCRIPT = PROBE_JS + r"""
(async () => {
    try {
        // What the page shows at its first application frame, or after 10 s without one.
        let app = null;
        try {
            await until('the application', () => shown('[data-testid="app-frame"]'), 10000);
            app = performance.now();
        } catch (e) {
            const step = document.querySelector('[data-testid="onboarding"]')?.dataset.step;
            trace('reloaded', { app: null, step: step ?? null, text: document.body.innerText.slice(0, 200) });
            return;
        }
        const offered = await until('the backup offer', () => shown('[data-testid="seed-backup-pending"]'), 20000)
            .then(() => true, () => false);
        // The password dialog sits over the page; the mining page is read beside it.
        await goto('mining');
        const msg = shown('[data-testid="mining-msg"]')?.innerText ?? '';
        let words = 0;
        if (offered) {
            await fill('[data-testid="seed-password"]', 'PASSWORD');
            await click('[data-testid="seed-submit"]');
            words = (await until('the words again', () =>
                document.querySelectorAll('[data-testid="seed-words"] .word').length)) || 0;
        }
        trace('reloaded', { app, msg, offered, words });
    } catch (e) {
        trace('error', String(e));
    }
})();
"""


def sockets_to(pid, port):
    """(inode, local port) of every established TCP connection of `pid` to `port`."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return set()
    found = set()
    for table in (f"/proc/{pid}/net/tcp", f"/proc/{pid}/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            if state == "01" and inode in inodes and int(remote.rsplit(":", 1)[1], 16) == port:
                found.add((inode, int(local.rsplit(":", 1)[1], 16)))
    return found


def thread_ticks(pid):
    """Processor ticks of each thread of `pid`, by thread id."""
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks[int(tid)] = int(fields[11]) + int(fields[12])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return ticks


def busiest_thread(pid, seconds=3):
    """The thread of `pid` that took the most processor time over `seconds`, with its ticks."""
    before = thread_ticks(pid)
    time.sleep(seconds)
    after = thread_ticks(pid)
    gained = {t: after[t] - before.get(t, 0) for t in after}
    tid = max(gained, key=gained.get)
    return tid, gained[tid]


def node_children(app_pid, varnok):
    return [p for p in descendants(app_pid) if alive(p) and
            os.path.realpath(f"/proc/{p}/exe") == varnok]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    for tool in ("Xvfb", "openbox", "xdotool", "xprop", "import"):
        if not shutil.which(tool):
            raise SystemExit(f"window_reattach_test: {tool} is missing (scripts/install-deps.sh)")
    base_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "VARNOK_NODE_EXE")}
    base_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    varnok = os.path.realpath(os.path.join(build, "varnok"))

    tmp = tempfile.mkdtemp(prefix="varnok-reattach-")
    procs = []
    peer = None
    win = None
    try:
        env = start_display(base_env, "1400x1000", procs)
        peer_port = free_port()
        peer = start_network_node(build, os.path.join(tmp, "peer"), peer_port)

        node_exe = real_node_folder(os.path.join(tmp, "node"), varnok, peer_port)
        script = os.path.join(tmp, "page.js")
        with open(script, "w") as f:
            f.write(FIRST_SCRIPT.replace("PORT", str(free_port())).replace("PASSWORD", PASSWORD))
        program = own_program(build, tmp)
        win = Proc([program], dict(env, VARNOK_APP_TRACE="1", VARNOK_APP_TEST_SCRIPT=script,
                                   VARNOK_NODE_EXE=node_exe, **NODE_TUNABLES), "varnok_app")
        wait_until("the window", lambda: windows(env), 30)

        # 1. A new wallet, its backup left open, solo mining over a connected node.
        kind, text = win.wait_line(r"page: probe (mining|error) (.*)", 150).groups()
        assert kind == "mining", text
        assert json.loads(text)["backup"], text
        nodes = node_children(win.p.pid, varnok)
        assert len(nodes) == 1, nodes
        node = nodes[0]
        links = wait_until("the connection to the peer", lambda: sockets_to(node, peer_port), 30)
        webs = web_processes(win.p.pid)
        assert len(webs) == 1, webs
        # The mining thread is the node's busiest; how much it gets depends on the machine's load,
        # so the check after the reload is that the same thread is there and still working.
        miner, mining = busiest_thread(node)
        assert mining > 0, "no thread of the node works while it mines"

        # 2. The web process killed; the script of the next page load reads what it shows.
        with open(script, "w") as f:
            f.write(RELOADED_SCRIPT.replace("PASSWORD", PASSWORD))
        calls_before = len(win.all(CALL))
        killed = time.monotonic()
        os.kill(webs[0], signal.SIGKILL)
        kind, text = win.wait_line(r"page: probe (reloaded|error) (.*)", 60).groups()
        assert kind == "reloaded", text
        seen = json.loads(text)
        assert seen["app"] is not None, f"the reloaded page did not reach the application: {seen}"
        load_to_app = seen["app"] / 1000
        shots = os.path.join(build, "screenshots")
        os.makedirs(shots, exist_ok=True)
        time.sleep(0.5)  # the backup dialog's fade-in ends
        subprocess.run(["import", "-window", "root", os.path.join(shots, "window-reattach.png")],
                       env=env, timeout=20, check=False)
        print(f"reloaded page: application phase {load_to_app:.2f} s after its load, "
              f"report {time.monotonic() - killed:.1f} s after the kill")
        assert load_to_app <= 3.0, f"application phase {load_to_app:.2f} s after the load"
        assert "Solo mining is running" in seen["msg"], seen
        assert seen["offered"] and seen["words"] == 12, seen
        calls = [m.group(1) or "" for m in win.all(CALL)][calls_before:]
        changing = [c for c in calls if c.startswith(("node_start", "node_stop", "wallet_",
                                                      "mining_start", "mining_stop",
                                                      "node_cancel"))]
        assert changing == [], f"the reloaded page changed the node: {changing}"

        # 3. The same node, still mining, on the same connection to the peer.
        assert node_children(win.p.pid, varnok) == [node], node_children(win.p.pid, varnok)
        assert sockets_to(node, peer_port) == links, (sockets_to(node, peer_port), links)
        busiest, busy = busiest_thread(node)
        print(f"node: its mining thread took {mining} ticks over 3 s before the kill, "
              f"{busy} after the reload")
        assert busiest == miner and busy > 0, \
            f"the node no longer mines: thread {miner} before the kill, {busiest} ({busy} ticks) after"
        print("window_reattach_test: ok")
    except BaseException:
        if win:
            print("varnok_app said, last lines:\n" + "\n".join(win.lines[-60:]), file=sys.stderr)
        raise
    finally:
        if win:
            win.stop()
        if peer:
            peer.stop()
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
