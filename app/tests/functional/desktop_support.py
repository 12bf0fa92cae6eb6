"""Helpers of the desktop tests: processes under /proc, bounded waits, and a virtual display
with a window manager."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "node", "tests", "functional"))
import console_driver  # noqa: E402


def alive(pid):
    """True while the process runs (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children_map():
    """Parent pid to the pids of its children, for every process."""
    kids = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/stat") as f:
                    kids.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(d))
            except (OSError, IndexError, ValueError):
                pass
    return kids


def descendants(pid):
    kids = children_map()
    out, todo = [], [pid]
    while todo:
        for c in kids.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def wait_until(what, fn, timeout, detail=lambda: ""):
    """fn()'s first true value, polled every 50 ms; an AssertionError after timeout seconds."""
    return console_driver.wait_until(fn, timeout, what, step=0.05, detail=detail)


def stop_all(procs):
    """Ends every process of the list still running, the newest first: SIGTERM, then SIGKILL
    after 10 s."""
    for p in reversed(procs):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def start_display(env, size, procs):
    """Starts Xvfb on a free display and openbox on it, appending both to procs; env with
    DISPLAY set, once the window manager has taken the screen."""
    rfd, wfd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(wfd), "-screen", "0", f"{size}x24",
                             "-nolisten", "tcp"], pass_fds=(wfd,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(wfd)
    procs.append(xvfb)
    with os.fdopen(rfd) as f:
        number = f.readline().strip()
    assert number.isdigit(), "Xvfb did not report its display"
    env = dict(env, DISPLAY=":" + number)
    wm = []

    def wm_ready():
        # On a loaded machine openbox can give up before the display answers: start it again.
        if not wm or wm[-1].poll() is not None:
            wm.append(subprocess.Popen(["openbox"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL))
            procs.append(wm[-1])
        return "_NET_SUPPORTING_WM_CHECK(" in subprocess.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=env, capture_output=True,
            text=True, timeout=20).stdout

    wait_until("openbox", wm_ready, 60, lambda: f"({len(wm)} start(s) of openbox)")
    return env
