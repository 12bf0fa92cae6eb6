"""Reading a child process's output up to a marker, with a bound on the wait."""
import codecs
import os
import select
import time


def read_until(p, marker, timeout=60):
    """Output of p.stdout until it holds `marker`, p ends, or `timeout` seconds pass.

    Reads the pipe itself, never through p.stdout's buffer: what a buffered read takes beyond
    the marker would be lost to a later p.communicate(timeout=...), which reads the pipe
    directly. The text returned may run past the marker's line; nothing read is dropped.
    """
    fd = p.stdout.fileno()
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    out = ""
    deadline = time.monotonic() + timeout
    while marker not in out and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 1.0)
        if not ready:
            if p.poll() is not None:
                break
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        out += decoder.decode(chunk)
    return out + decoder.decode(b"", final=True)
