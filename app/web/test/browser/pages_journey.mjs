// The pages over varnok_app_serve with real nodes, all on loopback:
//   1. an advanced node A is fed the fixture chain (four blocks; a2 carries the post of
//      channel "fixture");
//   2. the interface starts a lite node bootstrapped from A (saved lite mode with A as peer),
//      restores the fixture wallet and reaches the application;
//   3. the channel "fixture" (owned by the fixture wallet, so already in the list) shows its post;
//   4. a fee-0 post from the page shows as pending and reaches A's pool;
//   5. a transfer above the balance is refused with the balance text;
//   6. the history lists the wallet's pending channel message;
//   7. the node mode changes to advanced; solo mining with one thread starts, shows a hash
//      rate and stops.
// Screenshots go to <build>/screenshots/web-pages/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './helpers/core_harness.mjs';
import { shot } from './helpers/pages_harness.mjs';
import { encodeBlob } from '../../src/lib/blob.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.VARNOK_BUILD_DIR || '';
const serveExe = process.env.VARNOK_APP_SERVE || path.join(buildDir, 'varnok_app_serve');
const varnokExe = path.join(buildDir, 'varnok');
const missing = [serveExe, varnokExe].filter((p) => !fs.existsSync(p));

const PHRASE = 'abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about';
const FIXTURE_TEXT = 'hello from the fixture chain';
const POST = 'journey post from the page';
// Short network timers for nodes on one machine (as the end-to-end tests use).
const NODE_ENV = {
    VARNOK_UPNP: '0',
    VARNOK_PEERS_RELOAD_SECS: '1',
    VARNOK_RECONNECT_BACKOFFS: '1,1,2',
    VARNOK_CONNECT_TIMEOUT_SECS: '3',
    VARNOK_SYNC_SOURCE_COOLDOWN_SECS: '2',
    VARNOK_SYNC_SOURCE_COOLDOWN_MAX_SECS: '4',
    VARNOK_SYNC_STALL_SECS: '5',
    VARNOK_SYNC_TIP_FRESH_SECS: '30',
    VARNOK_MEMPOOL_REQ_MIN_SECS: '1',
    VARNOK_HELLO_TIMEOUT_SECS: '5'
};

let tmp;
let helper;
let helperOut = '';
let portA;
let serve;
let baseUrl;
let browser;

const within = (promise, ms, what) => Promise.race([promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error('timed out: ' + what)), ms))]);

function helperLine(pattern, ms) {
    return within(new Promise((resolve) => {
        const check = () => {
            const m = pattern.exec(helperOut);
            if (m) {
                helperOut = helperOut.slice(m.index + m[0].length);
                helper.stdout.off('data', check);
                resolve(m);
            }
        };
        helper.stdout.on('data', check);
        check();
    }), ms, String(pattern));
}

async function inPool(text) {
    helper.stdin.write('pool ' + text + '\n');
    return (await helperLine(/pool (yes|no)\n/, 30000))[1] === 'yes';
}

async function until(what, fn, ms) {
    const deadline = Date.now() + ms;
    for (;;) {
        if (await fn()) return;
        if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
        await new Promise((r) => setTimeout(r, 500));
    }
}

before(async () => {
    if (missing.length) return;
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'varnok-pages-journey-'));
    helper = spawn('python3', [path.join(here, 'helpers', 'journey_node.py'), buildDir, tmp],
        { stdio: ['pipe', 'pipe', 'inherit'] });
    helper.stdout.setEncoding('utf8');
    helper.stdout.on('data', (d) => (helperOut += d));
    portA = Number((await helperLine(/ready port=(\d+)\n/, 120000))[1]);

    // The page's node lives in a folder of its own: a wrapper there runs the real program.
    const nodeDir = path.join(tmp, 'page-node');
    fs.mkdirSync(nodeDir);
    fs.writeFileSync(path.join(nodeDir, 'varnok'), `#!/bin/sh\nexec "${varnokExe}" "$@"\n`, { mode: 0o755 });
    const guiSave = path.join(tmp, 'gui_save');
    fs.mkdirSync(guiSave);
    fs.writeFileSync(path.join(guiSave, 'settings.dat'), encodeBlob({
        nodeMode: 'lite', lang: 'en',
        cfg: { exe: '', port: '1111', peer: `localhost:${portA}`, portForwarding: false }
    }));
    serve = spawn(serveExe, ['--port', '0', '--gui-save', guiSave], {
        env: { ...process.env, ...NODE_ENV, VARNOK_NODE_EXE: path.join(nodeDir, 'varnok') },
        stdio: ['ignore', 'pipe', 'inherit']
    });
    baseUrl = await within(new Promise((resolve, reject) => {
        let text = '';
        serve.stdout.on('data', (chunk) => {
            text += chunk;
            const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(text);
            if (m) resolve(m[1]);
        });
        serve.on('exit', (code) => reject(new Error('varnok_app_serve exited with ' + code)));
    }), 30000, 'varnok_app_serve');
    browser = await launch();
});

after(async () => {
    await browser?.close();
    for (const proc of [serve, helper]) {
        if (!proc || proc.exitCode !== null) continue;
        const done = new Promise((r) => proc.once('exit', r));
        if (proc === helper) proc.stdin.end('quit\n');
        else proc.kill('SIGTERM');
        await Promise.race([done, new Promise((r) => setTimeout(r, 15000))]);
        if (proc.exitCode === null) proc.kill('SIGKILL');
    }
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const testid = (page, id) => page.locator(`[data-testid="${id}"]`);
const step = (page, name, timeout = 90000) =>
    page.locator(`[data-testid="onboarding"][data-step="${name}"]`).waitFor({ timeout });
const goto = async (page, name) => {
    await page.locator('[data-testid="sidebar"] button[aria-label]').first().click();
    await page.locator(`[data-testid="drawer"] [data-page="${name}"]`).click();
};

test('channels, posting, wallet, history and mining against real nodes',
    { skip: missing.length ? `missing ${missing.join(', ')}` : false, timeout: 600000 }, async () => {
        const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, reducedMotion: 'reduce' });
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        await page.goto(baseUrl);
        try {
            await journey(page);
        } catch (e) {
            await shot(page, 'journey-failed');
            throw e;
        }
        assert.deepEqual(errors, []);
        await context.close();
    });

async function journey(page) {
        // Restore the fixture wallet on the lite node.
        await step(page, 'choose');
        await testid(page, 'choose-restore').click();
        await testid(page, 'restore-phrase').fill(PHRASE);
        await testid(page, 'restore-continue').click();
        await step(page, 'create');
        await testid(page, 'create-password').fill('Journey12');
        await testid(page, 'create-repeat').fill('Journey12');
        await testid(page, 'create-submit').click();
        await testid(page, 'app-frame').waitFor({ timeout: 90000 });
        await page.locator('[data-testid="node-height"]', { hasText: /^4$/ }).waitFor({ timeout: 120000 });
        await page.locator('[data-testid="sync-word"]', { hasText: 'Synced' }).waitFor({ timeout: 60000 });

        // The channel "fixture" from the chain, with its post.
        await testid(page, 'sidebar-search').click();
        await testid(page, 'sidebar-search').fill('fixture');
        // the fixture wallet owns it, so the node's own-channel list has added it already
        await page.locator('[data-result="fixture"]').click();
        await page.locator('[data-testid="bubble"]', { hasText: FIXTURE_TEXT }).waitFor({ timeout: 60000 });
        await testid(page, 'composer').waitFor({ timeout: 60000 });
        await shot(page, 'journey-01-fixture-channel');

        // A fee-0 post: pending here, then in A's pool.
        await testid(page, 'composer').fill(POST);
        await testid(page, 'composer-send').click();
        await testid(page, 'fee-continue').click();
        await testid(page, 'sign-input').fill('Journey12');
        await testid(page, 'sign-submit').click();
        await testid(page, 'message-sent').waitFor({ timeout: 90000 });
        await page.keyboard.press('Escape');
        await page.locator('[data-testid="bubble"]', { hasText: POST }).locator('[data-testid="pending-mark"]').waitFor();
        await shot(page, 'journey-02-pending-post');
        await until('the post in the pool of node A', () => inPool(POST), 90000);

        // A transfer above the balance.
        await goto(page, 'wallet');
        await page.locator('#send-to').fill('ab'.repeat(32));
        await page.locator('#send-amount').fill('1000');
        await testid(page, 'send-coins').click();
        const text = 'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.';
        const toast = testid(page, 'toast-text');
        if (await testid(page, 'sign-password').count()) {
            // no balance read yet: the node decides
            await testid(page, 'sign-input').fill('Journey12');
            await testid(page, 'sign-submit').click();
            await page.locator('[data-testid="sign-error"]', { hasText: text }).waitFor({ timeout: 90000 });
            await page.keyboard.press('Escape');
        } else {
            assert.equal(await toast.innerText(), text);
        }
        await shot(page, 'journey-03-transfer-refused');

        // The history: the post waits in the pool.
        await goto(page, 'settings');
        await page.locator('[data-tab="history"]').click();
        await page.locator('[data-testid="ops"] .title', { hasText: 'Channel message' }).first().waitFor({ timeout: 90000 });
        await shot(page, 'journey-04-history');

        // Advanced mode, then solo mining with one thread.
        await page.locator('[data-tab="mode"]').click();
        await page.locator('[data-mode="advanced"]').click();
        await step(page, 'node');
        const port = await freePort();
        await testid(page, 'node-port').fill(String(port));
        await testid(page, 'node-start').click();
        await step(page, 'unlock');
        await testid(page, 'unlock-password').fill('Journey12');
        await testid(page, 'unlock-submit').click();
        await testid(page, 'app-frame').waitFor({ timeout: 90000 });
        await page.locator('[data-testid="sync-word"]', { hasText: 'Synced' }).waitFor({ timeout: 90000 });
        await goto(page, 'mining');
        await page.locator('.modecard').first().click();
        await testid(page, 'threads').fill('1');
        await testid(page, 'mining-start').click();
        await page.locator('[data-testid="mining-status"]', { hasText: /^Mining$/ }).waitFor({ timeout: 90000 });
        // The miner's rate is known after its first hashes: read again (bounded) until it is.
        const rate = testid(page, 'hashrate').locator('dd').first();
        const idle = page.locator('[data-testid="mining-hashrate"]:not([disabled])');
        const UNIT = { '': 1, K: 1e3, M: 1e6, G: 1e9 };
        let hps = 0;
        for (let i = 0; i < 20 && !(hps > 0); i += 1) {
            await page.waitForTimeout(i === 0 ? 3000 : 1000);
            await testid(page, 'mining-hashrate').click();
            await idle.waitFor({ timeout: 60000 });
            const text = (await rate.innerText()).trim();
            const m = /^(\d+(?:\.\d+)?) ([KMG]?)H\/s$/.exec(text);
            assert.ok(m, `hash rate text "${text}"`);
            hps = Number(m[1]) * UNIT[m[2]];
        }
        assert.ok(hps > 0, 'the solo miner reports no hashes');
        await shot(page, 'journey-05-mining');
        await testid(page, 'mining-stop').click();
        await page.locator('[data-testid="mining-status"]', { hasText: /^Stopped$/ }).waitFor({ timeout: 90000 });
}

// A listen port below the kernel's range for outgoing connections (32768 and up), which nothing
// listens on now: a port the kernel hands out is free only until the next connection takes it,
// and the suites beside this one open thousands. The node binds it right after.
async function freePort() {
    for (;;) {
        const port = 20000 + Math.floor(Math.random() * 12000);
        const free = await new Promise((resolve) => {
            const srv = net.createServer();
            srv.once('error', () => resolve(false));
            srv.listen(port, '0.0.0.0', () => srv.close(() => resolve(true)));
        });
        if (free) return port;
    }
}
