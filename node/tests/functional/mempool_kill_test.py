#!/usr/bin/env python3
"""The stored pending pool survives SIGKILL during a stream of admissions and blocks.

Scenario:
1. The helper runs a seeded stream once to its end on a fresh database: funding blocks, then
   admissions (valid and off-nonce), blocks mined from the pool and reorganisations that send
   mined items back, printing the digest of the pool after every operation.
2. For each round a fresh database runs the same stream and is killed with SIGKILL at a
   random moment after its first operation.
3. The database is reopened: every list decodes, no pending item uses a nonce already used
   on the chain (nothing mined came back), and the pool is one of the states the reference
   passed through, no later than the operation after the last one the killed run reported.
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

from proc_lines import read_until

SEED = int(os.environ.get("VARNOK_POOL_KILL_SEED", "5"))
ROUNDS = int(os.environ.get("VARNOK_POOL_KILL_ROUNDS", "8"))


def states(out):
    found = []
    for line in out.splitlines():
        if line.startswith("state "):
            _, i, digest = line.split()
            found.append((int(i), digest))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    opts = ap.parse_args()
    helper = os.path.join(opts.build, "mempool_kill_helper")
    work = tempfile.mkdtemp(prefix="varnok_pool_kill_")
    try:
        ref = subprocess.run([helper, "stream", os.path.join(work, "ref"), str(SEED)],
                             capture_output=True, text=True, timeout=120,
                             stdin=subprocess.DEVNULL)
        assert ref.returncode == 0 and "done" in ref.stdout, ref.stdout + ref.stderr
        reference = states(ref.stdout)
        order = [d for _, d in reference]
        rng = random.Random(SEED)
        reached = []
        for r in range(ROUNDS):
            db = os.path.join(work, "db_%d" % r)
            env = dict(os.environ, VARNOK_POOL_KILL_PAUSE_US="3000")
            p = subprocess.Popen([helper, "stream", db, str(SEED)], stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, text=True, env=env)
            out = read_until(p, "state 0 ")
            assert "state 0 " in out, "the stream never started:\n" + out
            time.sleep(rng.uniform(0.0, 0.8))
            p.send_signal(signal.SIGKILL)
            rest, _ = p.communicate(timeout=60)
            out += rest
            assert p.returncode == -signal.SIGKILL, "the stream ended before the kill"
            seen = states(out)
            last = seen[-1][0]
            for (i, d) in seen:
                assert reference[i + 1] == (i, d), "the stream is not deterministic at %d" % i
            chk = subprocess.run([helper, "check", db], capture_output=True, text=True,
                                 timeout=60, stdin=subprocess.DEVNULL)
            assert chk.returncode == 0, chk.stdout + chk.stderr
            digest = chk.stdout.split("pool ")[1].split()[0]
            allowed = order[:last + 3]  # states -1 .. last + 1
            assert digest in allowed, "round %d: reopened pool is no state the stream passed " \
                "through up to operation %d" % (r, last + 1)
            reached.append(last)
            shutil.rmtree(db)
        assert len(set(reached)) > 1, "every kill landed after operation %s" % reached
        print("pool kills: %d rounds, killed after operations %s" % (ROUNDS, sorted(reached)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
