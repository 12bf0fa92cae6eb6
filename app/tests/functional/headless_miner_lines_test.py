#!/usr/bin/env python3
"""The miner's own lines never become another command's answer: varnok_app_headless over the
real varnok of this build (an advanced node without peers).

Scenario: VARNOK_MINER_LINES_N mixed commands (default 1000, 500 under AddressSanitizer) sent
back to back, solo mining started and stopped between them (one start and one stop in every
20), so the miner's "Solo mining stopped." (and any "Found block ..." or "Locally rejected: ..."
line) comes while other commands run. No answer, value or error, carries such a line; the node printed them.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "node", "tests", "functional"))
from console_driver import free_port, run_scenarios, sanitized  # noqa: E402
from headless_driver_test import PASSWORD, WAIT, open_app, start  # noqa: E402

MINER_TEXTS = ("mining stopped", "Found block", "Locally rejected")
CYCLE = 20

MIXED = [
    ("node_status", {}),
    ("node_peers", {}),
    ("node_balance", {}),
    ("node_wallet_ops", {"tab": "all", "limit": 5}),
    ("mining_solo_hashrate", {}),
    ("node_my_channels", {}),
    ("node_write_channel", {"name": "news", "text": "a post", "fee": "0", "password": PASSWORD}),
    ("node_read_channel", {"name": "news", "n": 3}),
    ("node_tx_recent", {"address": "ab" * 32, "limit": 3}),
]


def calls(n):
    out = []
    for i in range(n):
        at = i % CYCLE
        if at == 0:
            out.append(("mining_start_solo", {"threads": 1}))
        elif at == CYCLE // 2:
            out.append(("mining_stop", {}))
        else:
            out.append(MIXED[i % len(MIXED)])
    return out


def miner_lines(build, work):
    # Under AddressSanitizer every stop takes longer: half as many, for the suite's time.
    n = int(os.environ.get("VARNOK_MINER_LINES_N", "500" if sanitized(build) else "1000"))
    app = open_app(build, work)
    try:
        word = start(app, 1, os.path.join(work, "n1"), mode="advanced", port=str(free_port()))
        assert word["value"] == "choice", word
        assert app.ok("wallet_create") == "create"
        assert app.ok("wallet_password", {"pw": PASSWORD}) == "ready"
        todo = calls(n)
        text = "".join(json.dumps({"cmd": c, "args": a}) + "\n" for c, a in todo)
        app.proc.stdin.write(text.encode())
        app.proc.stdin.flush()
        started = time.monotonic()
        carried, starts = [], {}
        for cmd, args in todo:
            answer = app.answers.get(timeout=WAIT)
            if cmd == "mining_start_solo":
                said = answer.get("value", answer.get("error"))
                starts[said] = starts.get(said, 0) + 1
            if any(t in json.dumps(answer, ensure_ascii=False) for t in MINER_TEXTS):
                carried.append((cmd, answer))
        seconds = time.monotonic() - started
        stopped = sum("Solo mining stopped." in line for line in app.lines())
        assert app.finish() == 0
    finally:
        app.kill()
    print("miner lines: %d of %d mixed commands carried a line of the miner; the miner said it "
          "stopped %d times (%.1f s); starts answered %s" % (len(carried), n, stopped, seconds,
                                                            starts))
    assert not carried, carried[:5]
    # The miner's lines were there to be taken: most starts mined, and each of those ended.
    assert stopped >= n // CYCLE // 2, stopped


if __name__ == "__main__":
    run_scenarios("headless_miner_lines", miner_lines)
