#!/usr/bin/env python3
"""Chain database survives SIGKILL at any point of a block application.

Scenario:
1. The helper writes a seeded script of blocks (matured rewards, transfers, channel claims,
   private messages, a heavier side branch that reorganises the chain, blocks after it) with
   the digest of every column family after each block of a reference run.
2. For chosen script steps and every point of a block application (before the journal marker,
   after it, before the commit, after the commit, after the marker is cleared) a fresh
   database is driven up to that point and the helper kills itself with SIGKILL.
3. A second run opens the database, runs start-up maintenance and checks: no journal marker,
   a consistent main-chain index and best tip, and state equal to the reference after k
   blocks, where k is the killed step (nothing committed) or the step after it (committed).
   It then applies the rest of the script and must reach the reference's final digest.
   The helper names each step it starts; a kill that did not land in the step it aimed at
   fails the test.
4. Soak: the helper is killed from outside at a random moment after it reports its first
   step, over and over, each start checking the same as in step 3. A database whose script
   completes is replaced by a fresh one until the count of kills is done; every kill must
   land inside a block application, and the kills must cover more than one step.

With VARNOK_CRASH_EVERY_STEP=1 step 2 covers every step of the script, not a chosen few.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from proc_lines import read_until

SEED = int(os.environ.get("VARNOK_CRASH_SEED", "7"))
SOAK_ROUNDS = int(os.environ.get("VARNOK_CRASH_SOAK_ROUNDS", "40"))
EVERY_STEP = os.environ.get("VARNOK_CRASH_EVERY_STEP") == "1"
POINTS = [0, 1, 2, 3, 4]
COMMITTED_POINTS = {3, 4}
# Each kill case has its own database, so cases run side by side, one per core this process
# may run on (os.cpu_count() counts the machine's, whatever the affinity mask leaves).
JOBS = int(os.environ.get("VARNOK_CRASH_JOBS", str(max(1, min(4, len(os.sched_getaffinity(0)))))))


def run(helper, *args, timeout=60):
    p = subprocess.run([helper, *map(str, args)], capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout


def resumed_from(out):
    for line in out.splitlines():
        if line.startswith("resumed "):
            return int(line.split()[1])
    return None


def last_step(out):
    steps = [int(line.split()[1]) for line in out.splitlines() if line.startswith("step ")]
    return steps[-1] if steps else None


def check_clean_run(helper, db, script, expect_k):
    rc, out = run(helper, "run", db, script)
    assert rc == 0, "run after kill failed:\n" + out
    k = resumed_from(out)
    assert k in expect_k, "resumed at %s, expected one of %s" % (k, sorted(expect_k))
    assert "final ok" in out, out


def kill_and_check(helper, work, script, step, point):
    db = os.path.join(work, "db_%d_%d" % (step, point))
    rc, out = run(helper, "run", db, script, step, point)
    assert rc == -signal.SIGKILL, "step %d point %d: rc %d\n%s" % (step, point, rc, out)
    assert last_step(out) == step, \
        "step %d point %d: killed at step %s\n%s" % (step, point, last_step(out), out)
    expect = {step + 1} if point in COMMITTED_POINTS else {step}
    check_clean_run(helper, db, script, expect)
    shutil.rmtree(db)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    opts = ap.parse_args()
    helper = os.path.join(opts.build, "chain_crash_helper")
    work = tempfile.mkdtemp(prefix="varnok_crash_")
    try:
        script = os.path.join(work, "script.txt")
        rc, out = run(helper, "gen", SEED, script)
        assert rc == 0, out
        lines = out.split("\n")
        steps = int(lines[0].split()[1])
        first = {}
        for line in lines[1:]:
            if line.startswith("kind "):
                _, kind, step = line.split()
                first[kind] = int(step)
        kinds = ("transfer", "claim", "private", "matured", "side", "reorg")
        missing = [k for k in kinds if k not in first]
        assert not missing, "script lacks blocks of kind %s:\n%s" % (missing, out)
        # The first block (on a genesis-only chain), the last block, and the first block of
        # each kind: transfer, channel claim, private message, matured reward, side-branch
        # block, reorganisation.
        chosen = (list(range(steps)) if EVERY_STEP
                  else sorted({0, steps - 1} | {first[k] for k in kinds}))
        cases = [(step, point) for step in chosen for point in POINTS]
        with concurrent.futures.ThreadPoolExecutor(max_workers=JOBS) as pool:
            for fut in [pool.submit(kill_and_check, helper, work, script, step, point)
                        for step, point in cases]:
                fut.result()

        rng = random.Random(SEED)
        db = None
        fresh = 0
        last_k = 0
        killed_at = set()
        completed = 0
        kills = 0
        while kills < SOAK_ROUNDS:
            if db is None:
                fresh += 1
                db = os.path.join(work, "soak_%d" % fresh)
                last_k = 0
            env = dict(os.environ, VARNOK_CRASH_SLOW_US="800")
            p = subprocess.Popen([helper, "run", db, script], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, text=True, env=env)
            # Wait for the first step, so that a slow start cannot turn every kill into one
            # before any block application.
            out = read_until(p, "step ")
            if "step " in out:
                time.sleep(rng.uniform(0.0, 0.3))
            p.send_signal(signal.SIGKILL)
            rest, _ = p.communicate(timeout=60)
            out += rest
            assert "FAIL" not in out, out
            k = resumed_from(out)
            assert k is not None, "no resumption reported:\n" + out
            assert k >= last_k, "went back from %d to %d" % (last_k, k)
            last_k = k
            if p.returncode == 0:
                # The script completed before the kill: check it and go on with a fresh one.
                assert "final ok" in out, out
                completed += 1
                shutil.rmtree(db)
                db = None
                continue
            assert p.returncode == -signal.SIGKILL, out
            step = last_step(out)
            assert step is not None, "kill landed before any block application:\n" + out
            killed_at.add(step)
            kills += 1
        assert len(killed_at) > 1, "every soak kill landed at step %s" % sorted(killed_at)
        if db is not None:
            check_clean_run(helper, db, script, set(range(last_k, steps + 1)))
        print("crash points: %d steps x %d points; soak: %d kills at %d steps over %d "
              "databases (%d completed)"
              % (len(chosen), len(POINTS), kills, len(killed_at), fresh, completed))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
