#!/usr/bin/env python3
"""The real varnok_app window's call trace (VARNOK_APP_TRACE=1) holds no secret.

1. Xvfb and openbox; varnok_app with call tracing on and a page script (VARNOK_APP_TEST_SCRIPT)
   that drives the real varnok of this build in lite mode through the bridge.
2. Wallet 1 is created (wallet_create, wallet_password), its seed phrase asked for (node_seed)
   and a channel post sent with its password (node_write_channel); wallet 2 is restored from a
   known phrase (wallet_restore, wallet_mnemonic, wallet_password).
3. The window closes. Its standard error traced every one of these calls, each password, the
   phrase and node_seed's answer as "[hidden]": no password, no known phrase and no run of
   twelve seed words appears anywhere in it.
"""
import argparse
import json
import os
import re
import shutil
import sys
import tempfile

from desktop_support import start_display, stop_all, wait_until
from window_test import Proc, windows

HERE = os.path.dirname(os.path.abspath(__file__))
WORD_LIST = os.path.join(HERE, "..", "..", "..", "node", "src", "wallet", "bip39_english.cpp")
PASSWORDS = ["Window123", "Restored456"]
KNOWN = " ".join(["abandon"] * 11 + ["about"])

PAGE_SCRIPT = r"""
(async () => {
    const trace = (what, data) => window.webkit.messageHandlers.varnok.postMessage(
        JSON.stringify({ kind: 'trace', text: 'probe ' + what + ' ' + JSON.stringify(data) }));
    const shell = window.__varnokShell;
    const start = (id, cwd) => shell.invoke('node_start', {
        id, exe: __EXE__, cwd, port: '', peer: '', mode: 'lite', portForwarding: false });
    try {
        const got = {};
        got.start = await start(1, __W1__);
        got.create = await shell.invoke('wallet_create', {});
        got.password = await shell.invoke('wallet_password', { pw: __PW1__ });
        await shell.invoke('node_set_active', { id: 1 });
        const phrase = await shell.invoke('node_seed', { password: __PW1__ });
        got.words = phrase.split(' ').length;
        try {
            got.post = await shell.invoke('node_write_channel',
                { name: 'news', text: 'hello', fee: '0', password: __PW1__ });
        } catch (e) {
            got.post = 'refused: ' + e;
        }
        await shell.invoke('node_stop', {});
        got.start2 = await start(2, __W2__);
        got.restore = await shell.invoke('wallet_restore', {});
        got.mnemonic = await shell.invoke('wallet_mnemonic', { words: __KNOWN__ });
        got.password2 = await shell.invoke('wallet_password', { pw: __PW2__ });
        await shell.invoke('node_stop', {});
        trace('done', got);
    } catch (e) {
        trace('error', String(e));
    }
})();
"""


def seed_words():
    with open(WORD_LIST) as f:
        text = f.read()
    words = text.split('R"WORDS(', 1)[1].split(')WORDS"', 1)[0].split()
    assert len(words) == 2048, len(words)
    return set(words)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    build = os.path.abspath(ap.parse_args().build)
    app = os.path.join(build, "varnok_app")
    for tool in ("Xvfb", "openbox", "xdotool", "xprop"):
        if not shutil.which(tool):
            raise SystemExit(f"window_trace_test: {tool} is missing (scripts/install-deps.sh)")
    base_env = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY") and not k.startswith("VARNOK_")}
    base_env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    base_env["VARNOK_UPNP"] = "0"

    tmp = tempfile.mkdtemp(prefix="varnok-trace-")
    procs = []
    try:
        env = start_display(base_env, "1400x1000", procs)
        folders = [os.path.join(tmp, "w1"), os.path.join(tmp, "w2")]
        for folder in folders:
            os.makedirs(folder)
            for name in ("peers.txt", "peersnc.txt"):
                open(os.path.join(folder, name), "w").close()
        script = PAGE_SCRIPT
        for key, value in (("__EXE__", os.path.join(build, "varnok")), ("__W1__", folders[0]),
                           ("__W2__", folders[1]), ("__PW1__", PASSWORDS[0]),
                           ("__PW2__", PASSWORDS[1]), ("__KNOWN__", KNOWN)):
            script = script.replace(key, json.dumps(value))
        page_script = os.path.join(tmp, "probe.js")
        with open(page_script, "w") as f:
            f.write(script)

        win = Proc([app], dict(env, VARNOK_APP_TRACE="1", VARNOK_APP_TEST_SCRIPT=page_script,
                               VARNOK_LOG_DIR=tmp), "varnok_app")
        try:
            wait_until("the window", lambda: windows(env), 30)
            done = json.loads(win.wait_line(r"page: probe done (.*)", 120).group(1))
            assert not win.all(r"page: probe error"), win.all(r"page: probe error")[0].group(0)
            assert (done["start"], done["create"], done["password"]) == \
                ("choice", "create", "ready"), done
            assert done["words"] == 12, done
            assert (done["start2"], done["restore"], done["mnemonic"], done["password2"]) == \
                ("choice", "mnemonic", "create", "ready"), done
        finally:
            win.stop()
        text = "\n".join(win.lines)
        # Every call was traced, its secrets marked.
        for cmd in ("wallet_password", "node_seed", "node_write_channel", "wallet_mnemonic"):
            assert re.search(r'call \{.*"cmd":"%s".* answered in' % cmd, text), cmd
        assert '"pw":"[hidden]"' in text and '"words":"[hidden]"' in text
        assert re.search(r'"cmd":"node_seed".* answered in [\d.]+ ms: ok \[hidden\]', text)
        for secret in PASSWORDS + [KNOWN]:
            assert secret not in text, f"{secret!r} reached the trace"
        words = seed_words()
        for m in re.finditer(r"[a-z]+(?: [a-z]+){11,}", text):
            run = 0
            for token in m.group(0).split(" "):
                run = run + 1 if token in words else 0
                assert run < 12, "twelve seed words in a row reached the trace: " + m.group(0)
        print("trace: %d lines, every password, phrase and seed answer marked [hidden]"
              % len(win.lines))
    finally:
        stop_all(procs)
        shutil.rmtree(tmp, ignore_errors=True)
    print("window_trace_test: ok")


if __name__ == "__main__":
    sys.exit(main())
