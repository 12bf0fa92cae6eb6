// The interface over varnok_app_serve and a real lite `varnok` in a temporary folder:
//   1. first run: choose Lite, create a wallet, back up the seed, reach the application;
//   2. the status and the balance are polled: the node's standard input shows menu "3" every
//      6 s and "2" every 30 s (a small wrapper in front of varnok records what it reads);
//   3. reload the page: the saved lite mode starts the node again and the wallet unlocks.
// The node runs standalone (no peers file, no peer given), so nothing leaves the machine.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, shot } from './helpers/core_harness.mjs';
import { decodeBlob } from '../../src/lib/blob.js';

const buildDir = process.env.VARNOK_BUILD_DIR || '';
const serveExe = process.env.VARNOK_APP_SERVE || path.join(buildDir, 'varnok_app_serve');
const varnokExe = path.join(buildDir, 'varnok');
const missing = [serveExe, varnokExe].filter((p) => !fs.existsSync(p));

// Passes standard input on to varnok line by line and logs each line with its time.
const WRAPPER = `#!/usr/bin/env python3
import ctypes, os, signal, subprocess, sys, time
real, log = os.environ['VARNOK_WRAP_REAL'], os.environ['VARNOK_WRAP_LOG']
libc = ctypes.CDLL(None, use_errno=True)
def die_with_parent():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
child = subprocess.Popen([real] + sys.argv[1:], stdin=subprocess.PIPE, preexec_fn=die_with_parent)
signal.signal(signal.SIGTERM, lambda *a: (child.kill(), sys.exit(0)))
with open(log, 'a', buffering=1) as out:
    for line in sys.stdin.buffer:
        out.write('%.3f %r\\n' % (time.monotonic(), line))
        try:
            child.stdin.write(line)
            child.stdin.flush()
        except BrokenPipeError:
            break
try:
    child.stdin.close()
except BrokenPipeError:
    pass
sys.exit(child.wait())
`;

let tmp;
let serve;
let baseUrl;
let browser;

async function startServe() {
    const guiSave = path.join(tmp, 'gui_save');
    serve = spawn(serveExe, ['--port', '0', '--gui-save', guiSave], {
        env: {
            ...process.env,
            VARNOK_NODE_EXE: path.join(tmp, 'varnok'),
            VARNOK_WRAP_REAL: varnokExe,
            VARNOK_WRAP_LOG: path.join(tmp, 'stdin.log'),
        },
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    baseUrl = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('varnok_app_serve did not start')), 30000);
        let text = '';
        serve.stdout.on('data', (chunk) => {
            text += chunk;
            const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(text);
            if (m) {
                clearTimeout(timer);
                resolve(m[1]);
            }
        });
        serve.on('exit', (code) => reject(new Error('varnok_app_serve exited with ' + code)));
    });
}

// Menu inputs the node read, as [seconds, text] pairs.
function stdinLines() {
    const file = path.join(tmp, 'stdin.log');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => {
        const [at, ...rest] = line.split(' ');
        return [Number(at), rest.join(' ')];
    });
}

before(async () => {
    if (missing.length) return;
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'varnok-journey-'));
    fs.writeFileSync(path.join(tmp, 'varnok'), WRAPPER, { mode: 0o755 });
    await startServe();
    browser = await launch();
});

after(async () => {
    await browser?.close();
    if (serve && serve.exitCode === null) {
        const done = new Promise((r) => serve.once('exit', r));
        serve.kill('SIGTERM');
        await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
        if (serve.exitCode === null) serve.kill('SIGKILL');
    }
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const testid = (page, id) => page.locator(`[data-testid="${id}"]`);
const step = (page, name, timeout = 60000) =>
    page.locator(`[data-testid="onboarding"][data-step="${name}"]`).waitFor({ timeout });

test('create, poll, reload and unlock against a real lite node', { skip: missing.length ? `missing ${missing.join(', ')}` : false, timeout: 240000 }, async () => {
    const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, reducedMotion: 'reduce' });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(baseUrl);
    await step(page, 'mode', 15000);
    await testid(page, 'mode-lite').click();
    await step(page, 'choose');
    await shot(page, 'serve-01-choose');
    await testid(page, 'choose-create').click();
    await testid(page, 'create-password').fill('Journey12');
    await testid(page, 'create-repeat').fill('Journey12');
    await testid(page, 'create-submit').click();
    await testid(page, 'seed-backup').waitFor({ timeout: 60000 });
    const words = await testid(page, 'seed-words').locator('.word .mono').allInnerTexts();
    assert.ok(words.length >= 12, `seed words: ${words.join(' ')}`);
    await shot(page, 'serve-02-seed');
    await testid(page, 'seed-saved').click();
    await testid(page, 'app-frame').waitFor();
    const appAt = stdinLines().at(-1)?.[0] ?? 0;

    // Polls: "3" every 6 s, "2" every 30 s, measured from the node's side.
    await page.waitForTimeout(31500);
    await shot(page, 'serve-03-app-polled');
    const after = stdinLines().filter(([at]) => at > appAt);
    const status = after.filter(([, t]) => t === "b'3\\n'").map(([at]) => at);
    const balance = after.filter(([, t]) => t === "b'2\\n'").map(([at]) => at);
    assert.ok(status.length >= 5 && status.length <= 6, `status polls: ${status.length}`);
    for (let i = 1; i < status.length; i++) {
        const gap = status[i] - status[i - 1];
        assert.ok(gap > 5 && gap < 7.5, `status gap ${gap}`);
    }
    assert.equal(balance.length, 1, `balance polls: ${balance.length}`);
    assert.match(await testid(page, 'node-status').innerText(), /\d/);

    const settings = decodeBlob(fs.readFileSync(path.join(tmp, 'gui_save', 'settings.dat'), 'utf8'));
    assert.equal(settings.nodeMode, 'lite');
    assert.deepEqual(settings.wallets2, [{ id: 1, label: 'Wallet' }]);

    // Restart the page: the saved lite mode starts the node behind the splash, then unlock.
    await page.reload();
    await step(page, 'unlock');
    await shot(page, 'serve-04-unlock');
    await testid(page, 'unlock-password').fill('Wrong1234');
    await testid(page, 'unlock-submit').click();
    await testid(page, 'onb-error').waitFor({ timeout: 60000 });
    await testid(page, 'unlock-password').fill('Journey12');
    await testid(page, 'unlock-submit').click();
    await testid(page, 'app-frame').waitFor({ timeout: 60000 });
    await shot(page, 'serve-05-unlocked');
    assert.equal(await testid(page, 'seed-backup').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
});
