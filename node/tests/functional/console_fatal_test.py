#!/usr/bin/env python3
"""Fatal errors of the real varnok name their cause on standard error.

Scenario:
1. Starts that cannot go on, one folder each: the folder's database held by a running node,
   a log folder that cannot be written, a database folder that cannot be written, a database
   whose CURRENT file is damaged. Each start ends by the fatal path (SIGABRT) and its last
   line on standard error is "Fatal error: " with the cause in words and no source position;
   where the log can be written, log1 ends with the panic record of the same cause.
2. A full disk (a small tmpfs; skipped where mounting is not permitted): a lite node posts a
   message and exits; the disk is filled; the next start ends at the first failed write of
   the database through the fatal path (the panic record in log1, which lives on the same
   disk, and one line on standard error naming "No space left on device"), not by an
   assertion inside the database library. With the space freed, a start that waits at the
   wallet password while the disk fills again cannot save the unlocked wallet: it ends with
   status 1 and "Wallet initialization error: " naming "No space left on device" as the
   last line on standard error. With the space freed once more, the node starts again,
   unlocks its wallet and still lists the message.
"""
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_driver import MENU_READY, SEED_KEY, Node, run_scenarios  # noqa: E402

PASSWORD = "Password1"
LITE = {"VARNOK_NODE_MODE": "lite"}
CHOICE = r"@@PROMPT_WALLET_CHOICE@@"
UNLOCK = r"@@PROMPT_WALLET_PASSWORD_UNLOCK@@"


def mount_tmpfs(path, options):
    """Mounts a tmpfs at path; False where this process may not mount."""
    os.makedirs(path, exist_ok=True)
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return p.returncode == 0


def unmount(path):
    subprocess.run(["umount", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_unwritable(path):
    """The folder made unwritable for this process: its undo, or None when that cannot be
    done here (root ignores permission bits, so root gets a read-only mount)."""
    os.makedirs(path, exist_ok=True)
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        return lambda: os.chmod(path, 0o755)
    if not mount_tmpfs(path, "ro,size=64k"):
        return None
    return lambda: unmount(path)


def fatal_line(node):
    """The last line on standard error, which must be the fatal error's."""
    lines = node.err.splitlines()
    assert lines, "nothing on standard error"
    last = lines[-1]
    assert last.startswith("Fatal error: "), node.err
    assert "panicked at" not in node.err and ".cpp:" not in node.err, node.err
    return last[len("Fatal error: "):]


def assert_panic_record(folder, cause):
    with open(os.path.join(folder, "log1"), encoding="utf-8", errors="replace") as f:
        lines = f.read().splitlines()
    assert " ERROR panic (" in lines[-2], lines[-3:]
    assert lines[-1] == cause, (lines[-1], cause)


def first_start(build, folder):
    """A node that opened its database and waits at the wallet choice; the caller stops it."""
    node = Node(build, folder, LITE)
    node.send("\n")
    node.wait_for(CHOICE)
    return node


# --- start-up failures ---------------------------------------------------------------------

# Each setup returns the environment the failing start gets and what undoes the setup, or
# None when the case cannot be made here.

def locked(build, folder):
    holder = first_start(build, folder)
    return {}, holder.kill


def log_folder_unwritable(build, folder):
    logs = folder + "_logs"
    undo = make_unwritable(logs)
    return None if undo is None else ({"VARNOK_LOG_DIR": logs}, undo)


def database_folder_unwritable(build, folder):
    undo = make_unwritable(os.path.join(folder, "varnok_db"))
    return None if undo is None else ({}, undo)


def damaged_current(build, folder):
    first_start(build, folder).kill()
    with open(os.path.join(folder, "varnok_db", "CURRENT"), "w") as f:
        f.write("garbage")
    return {}, lambda: None


START_FAILURES = [
    # name, setup, cause on standard error, whether log1 can hold the record
    ("locked by a running node", locked,
     r"open rocksdb: the chain database \./varnok_db is in use by another varnok process "
     r"\(IO error: While lock file: \./varnok_db/LOCK: .+\)", True),
    ("log folder unwritable", log_folder_unwritable,
     r"open log1: (Permission denied|Read-only file system)", False),
    ("database folder unwritable", database_folder_unwritable,
     r"open rocksdb: the chain database \./varnok_db cannot be written \(IO error: .*"
     r"(Permission denied|Read-only file system)\)", True),
    ("damaged CURRENT", damaged_current,
     r"open rocksdb: the chain database \./varnok_db is damaged \(Corruption: .+\)", True),
]


def start_failures(build, work):
    for name, setup, cause, logged in START_FAILURES:
        folder = os.path.join(work, re.sub(r"\W+", "_", name))
        os.makedirs(folder)
        made = setup(build, folder)
        if made is None:
            print("skipped (cannot make a folder unwritable here): " + name)
            continue
        env, undo = made
        node = Node(build, folder, dict(LITE, **env))
        try:
            try:
                node.send("\n")
            except BrokenPipeError:
                pass  # it ended before reading its first answer
            assert node.wait_exit() == -signal.SIGABRT, name
            got = fatal_line(node)
            assert re.fullmatch(cause, got), (name, got)
            if logged:
                assert_panic_record(folder, got)
        finally:
            node.kill()
            undo()


# --- full disk -----------------------------------------------------------------------------

QUEUED = r"OK\. Message in channel 'full' was queued \(fee = 0\)\.\n"


def fill(path):
    """Writes a file until the filesystem has no byte left."""
    with open(os.path.join(path, "filler"), "wb", buffering=0) as f:
        for size in (65536, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError:
                    break


def full_disk(build, work):
    disk = os.path.join(work, "disk")
    if not mount_tmpfs(disk, "size=8m"):
        print("full disk skipped: mounting a tmpfs is not permitted here")
        return
    folder = os.path.join(disk, "node")
    env = dict(LITE, VARNOK_SEED_IPC_KEY_HEX=SEED_KEY)
    try:
        node = Node(build, folder, env)
        try:
            node.send("\n1\n%s\n%s\n" % (PASSWORD, PASSWORD))
            node.wait_for(MENU_READY)
            node.send("5\nfull\nbefore the disk filled\n\n%s\n" % PASSWORD)
            node.wait_for(QUEUED + MENU_READY)
            node.quit()
        finally:
            node.kill()

        fill(disk)
        node = Node(build, folder, env)
        try:
            node.send("\n%s\n" % PASSWORD)
            assert node.wait_exit() == -signal.SIGABRT
            got = fatal_line(node)
            assert re.fullmatch(r"open rocksdb: the disk holding the chain database \./varnok_db is "
                                r"full \(IO error: No space left on device.*\)", got), got
            assert_panic_record(folder, got)
        finally:
            node.kill()

        os.remove(os.path.join(disk, "filler"))
        node = Node(build, folder, env)
        try:
            node.send("\n")
            node.wait_for(UNLOCK)
            fill(disk)
            node.send("%s\n" % PASSWORD)
            assert node.wait_exit() == 1, "a wallet that cannot be saved ended with status %d" \
                % node.proc.returncode
            cause = node.err.splitlines()[-1]
            assert re.fullmatch(r"Wallet initialization error: .*No space left on device.*",
                                cause), node.err
            assert "@@WALLET_ADDR@@" not in node.out
        finally:
            node.kill()

        os.remove(os.path.join(disk, "filler"))
        node = Node(build, folder, env)
        try:
            node.send("\n%s\n" % PASSWORD)
            node.wait_for(MENU_READY)
            node.send("19\n1\n\n")
            node.wait_for(r"PUB OUT mem_h=0 chan='full' fee=0 \n    text=before the disk filled\n"
                          + MENU_READY)
            node.quit()
        finally:
            node.kill()
    finally:
        unmount(disk)


if __name__ == "__main__":
    run_scenarios("console_fatal", start_failures, full_disk)
