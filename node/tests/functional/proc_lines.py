"""Reading a child process's output line by line up to a marker, with a bound on the wait."""
import select
import time


def read_until(p, marker, timeout=60):
    """Lines of p.stdout until one holds `marker`, p ends, or `timeout` seconds pass."""
    out = ""
    deadline = time.monotonic() + timeout
    while marker not in out and p.poll() is None and time.monotonic() < deadline:
        ready, _, _ = select.select([p.stdout], [], [], 1.0)
        if ready:
            line = p.stdout.readline()
            if not line:
                break
            out += line
    return out
