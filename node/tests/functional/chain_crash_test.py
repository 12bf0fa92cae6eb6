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
4. Soak: one database, the helper killed from outside at random moments, over and over,
   each start checking the same as in step 3, until the script completes.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SEED = int(os.environ.get("VARNOK_CRASH_SEED", "7"))
SOAK_ROUNDS = int(os.environ.get("VARNOK_CRASH_SOAK_ROUNDS", "40"))
POINTS = [0, 1, 2, 3, 4]
COMMITTED_POINTS = {3, 4}


def run(helper, *args, timeout=60):
    p = subprocess.run([helper, *map(str, args)], capture_output=True, text=True,
                       timeout=timeout, stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout


def resumed_from(out):
    for line in out.splitlines():
        if line.startswith("resumed "):
            return int(line.split()[1])
    return None


def check_clean_run(helper, db, script, expect_k):
    rc, out = run(helper, "run", db, script)
    assert rc == 0, "run after kill failed:\n" + out
    k = resumed_from(out)
    assert k in expect_k, "resumed at %s, expected one of %s" % (k, sorted(expect_k))
    assert "final ok" in out, out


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
        chosen = sorted({0, steps - 1} | {first[k] for k in kinds})
        for step in chosen:
            for point in POINTS:
                db = os.path.join(work, "db_%d_%d" % (step, point))
                rc, out = run(helper, "run", db, script, step, point)
                assert rc == -signal.SIGKILL, "step %d point %d: rc %d\n%s" % (step, point, rc, out)
                expect = {step + 1} if point in COMMITTED_POINTS else {step}
                check_clean_run(helper, db, script, expect)
                shutil.rmtree(db)

        rng = random.Random(SEED)
        db = os.path.join(work, "soak")
        last_k = 0
        finished = False
        rounds = 0
        for _ in range(SOAK_ROUNDS):
            rounds += 1
            env = dict(os.environ, VARNOK_CRASH_SLOW_US="800")
            p = subprocess.Popen([helper, "run", db, script], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, text=True, env=env)
            time.sleep(rng.uniform(0.05, 0.35))
            p.send_signal(signal.SIGKILL)
            out, _ = p.communicate(timeout=60)
            assert "FAIL" not in out, out
            k = resumed_from(out)
            if k is not None:
                assert k >= last_k, "went back from %d to %d" % (last_k, k)
                last_k = k
            if p.returncode == 0:
                assert "final ok" in out, out
                finished = True
                break
        check_clean_run(helper, db, script, set(range(last_k, steps + 1)))
        print("crash points: %d steps x %d points; soak: %d kills, reached step %d%s"
              % (len(chosen), len(POINTS), rounds, last_k, " (completed)" if finished else ""))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
