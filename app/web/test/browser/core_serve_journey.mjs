// The interface over varnok_app_serve and a real lite `varnok` in a temporary folder:
//   1. first run: choose Lite, create a wallet, back up the seed, reach the application;
//   2. the status and the balance are polled: the node's standard input shows menu "3" every
//      6 s and "2" every 30 s (a small wrapper in front of varnok records what it reads);
//   3. reload the page: it takes up the running node (app_session): the application within 3 s
//      of the load, over the same node child, with no new start and no password asked;
//   4. kill the node child: the page shows the node step with the exit, the child is reaped at
//      once, and a start and an unlock bring the application back.
// The node runs standalone (no peers file, no peer given), so nothing leaves the machine.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, shot } from './helpers/core_harness.mjs';
import { startServe } from './helpers/app_serve.mjs';
import { decodeBlob } from '../../src/lib/blob.js';

const buildDir = process.env.VARNOK_BUILD_DIR || '';
const serveExe = process.env.VARNOK_APP_SERVE || '';
const varnokExe = path.join(buildDir, 'varnok');
const missing = [serveExe || 'VARNOK_APP_SERVE', varnokExe].filter((p) => !fs.existsSync(p));

// Passes standard input on to varnok line by line and logs the menu choices with their times
// (other lines, such as the wallet password, are logged only as "answer").
const WRAPPER = `#!/usr/bin/env python3
import ctypes, os, re, signal, subprocess, sys, time
real, log = os.environ['VARNOK_WRAP_REAL'], os.environ['VARNOK_WRAP_LOG']
libc = ctypes.CDLL(None, use_errno=True)
def die_with_parent():
    libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
child = subprocess.Popen([real] + sys.argv[1:], stdin=subprocess.PIPE, preexec_fn=die_with_parent)
signal.signal(signal.SIGTERM, lambda *a: (child.kill(), sys.exit(0)))
with open(log, 'a', buffering=1) as out:
    for line in sys.stdin.buffer:
        shown = line if re.fullmatch(rb'\\d{1,2}\\n', line) else b'answer'
        out.write('%.3f %r\\n' % (time.monotonic(), shown))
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

async function startJourneyServe() {
    const app = await startServe({
        // a gui_save folder of our own, read back below
        args: ['--gui-save', path.join(tmp, 'gui_save')],
        timeoutMs: 30000,
        extraEnv: {
            VARNOK_NODE_EXE: path.join(tmp, 'varnok'),
            VARNOK_WRAP_REAL: varnokExe,
            VARNOK_WRAP_LOG: path.join(tmp, 'stdin.log'),
        },
    });
    serve = app;
    baseUrl = app.url;
}

// The pids whose parent is `pid`, zombies included.
function childrenOf(pid) {
    const out = [];
    for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name)) continue;
        let stat;
        try {
            stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
        } catch {
            continue;
        }
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === pid) out.push(Number(name));
    }
    return out;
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
    await startJourneyServe();
    browser = await launch();
});

after(async () => {
    await browser?.close();
    await serve?.stop();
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
    // The poll timers start right after the login's own reads, whose balance read is the last
    // "2" so far.
    const appAt = stdinLines().filter(([, t]) => t === "b'2\\n'").at(-1)?.[0] ?? 0;
    assert.ok(appAt > 0, 'the login read the balance');

    // Polls: "3" every 6 s, "2" every 30 s, measured from the node's side; wait for the first
    // balance poll (bounded), then look at what came before it.
    const firstBalance = () => stdinLines().find(([at, t]) => at > appAt && t === "b'2\\n'");
    for (let i = 0; i < 180 && !firstBalance(); i++) await page.waitForTimeout(250);
    await page.waitForTimeout(500);
    await shot(page, 'serve-03-app-polled');
    const after = stdinLines().filter(([at]) => at > appAt);
    const status = after.filter(([, t]) => t === "b'3\\n'").map(([at]) => at);
    const balance = after.filter(([, t]) => t === "b'2\\n'").map(([at]) => at);
    assert.ok(balance.length >= 1, 'no balance poll within 45 s');
    assert.ok(balance[0] - appAt > 29.5 && balance[0] - appAt < 33, `first balance after ${balance[0] - appAt} s`);
    const beforeBalance = status.filter((at) => at < balance[0] + 1);
    assert.ok(beforeBalance.length >= 4 && beforeBalance.length <= 5, `status polls: ${status.length}`);
    for (let i = 1; i < status.length; i++) {
        const gap = status[i] - status[i - 1];
        assert.ok(gap > 5 && gap < 7.5, `status gap ${gap}`);
    }
    assert.equal(balance.length, 1, `balance polls: ${balance.length}`);
    assert.match(await testid(page, 'node-status').innerText(), /\d/);

    const settings = decodeBlob(fs.readFileSync(path.join(tmp, 'gui_save', 'settings.dat'), 'utf8'));
    assert.equal(settings.nodeMode, 'lite');
    assert.deepEqual(settings.wallets2, [{ id: 1, label: 'Wallet' }]);

    // Reload the page: it takes up the node that runs, unlocked, without starting it again.
    const [running] = childrenOf(serve.proc.pid);
    await page.reload();
    await testid(page, 'app-frame').waitFor({ timeout: 15000 });
    const loadToApp = await page.evaluate(() => performance.now());
    console.log(`# application phase ${Math.round(loadToApp)} ms after the reload`);
    assert.ok(loadToApp < 3000, `application phase ${loadToApp} ms after the reload`);
    assert.equal(await testid(page, 'onboarding').count(), 0);
    assert.deepEqual(childrenOf(serve.proc.pid), [running], 'the same node child');
    await shot(page, 'serve-05-reattached');
    // the backup was confirmed: nothing is offered again
    assert.equal(await testid(page, 'seed-backup').count(), 0);
    assert.equal(await testid(page, 'seed-confirm').count(), 0);

    // The node dies: the page goes to the node step with the exit, the child is reaped at once,
    // and a new start and unlock bring the app back.
    const [child] = childrenOf(serve.proc.pid);
    assert.ok(child > 0, 'the node child of varnok_app_serve');
    const killedAt = Date.now();
    process.kill(child, 'SIGKILL');
    await step(page, 'node', 15000);
    console.log(`# node step shown ${Date.now() - killedAt} ms after the kill`);
    assert.equal(await testid(page, 'onb-error').innerText(), 'Node stopped (exit code -9)');
    assert.ok(!fs.existsSync(`/proc/${child}`), 'the ended child is reaped, not left a zombie');
    await shot(page, 'serve-06-node-exited');
    await testid(page, 'node-start').click();
    await step(page, 'unlock');
    await testid(page, 'unlock-password').fill('Journey12');
    await testid(page, 'unlock-submit').click();
    await testid(page, 'app-frame').waitFor({ timeout: 60000 });
    assert.deepEqual(errors, []);
    await context.close();
});
