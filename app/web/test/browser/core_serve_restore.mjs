// The onboarding's restore over varnok_app_serve and a real lite `varnok` in a temporary folder
// (each case with a server, a node folder and saved state of its own):
//   1. a phrase with a wrong last word is refused; the corrected phrase, pasted one word a
//      line, is taken, and after the password the application opens without a seed dialog;
//   2. a refused phrase, then Back and "Create a new wallet": the wallet is created and its
//      new seed phrase (not the refused one) is shown for the backup.
// The node runs standalone (no peers file, no peer given), so nothing leaves the machine.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launch, shot } from './helpers/core_harness.mjs';
import { startServe } from './helpers/app_serve.mjs';

const buildDir = process.env.VARNOK_BUILD_DIR || '';
const serveExe = process.env.VARNOK_APP_SERVE || '';
const varnokExe = path.join(buildDir, 'varnok');
const missing = [serveExe || 'VARNOK_APP_SERVE', varnokExe].filter((p) => !fs.existsSync(p));
const skip = missing.length ? `missing ${missing.join(', ')}` : false;

const GOOD = [...Array(11).fill('abandon'), 'about'];
const BAD = Array(12).fill('abandon');
const REFUSED = 'Invalid seed phrase. Check the words and try again.';

let browser;
const cleanups = [];

before(async () => {
    if (!skip) browser = await launch();
});

after(async () => {
    await browser?.close();
    for (const done of cleanups.reverse()) await done();
});

// A server whose node lives in a folder of its own: the node's folder is its program's.
async function openOnboarding() {
    const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'varnok-restore-'));
    fs.writeFileSync(path.join(tmp, 'varnok'), `#!/bin/sh\nexec "${varnokExe}" "$@"\n`, { mode: 0o755 });
    const serve = await startServe({
        args: ['--gui-save', path.join(tmp, 'gui_save')],
        timeoutMs: 30000,
        extraEnv: { VARNOK_NODE_EXE: path.join(tmp, 'varnok'), VARNOK_LOG_DIR: tmp },
    });
    const context = await browser.newContext({ viewport: { width: 1200, height: 820 }, reducedMotion: 'reduce' });
    cleanups.push(async () => {
        await context.close();
        await serve.stop();
        fs.rmSync(tmp, { recursive: true, force: true });
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(serve.url);
    await step(page, 'mode', 15000);
    await testid(page, 'mode-lite').click();
    await step(page, 'choose');
    await testid(page, 'choose-restore').click();
    await step(page, 'restore');
    return { page, errors };
}

const testid = (page, id) => page.locator(`[data-testid="${id}"]`);
const step = (page, name, timeout = 60000) =>
    page.locator(`[data-testid="onboarding"][data-step="${name}"]`).waitFor({ timeout });
const back = (page) => page.locator('[data-testid="onboarding"] button', { hasText: 'Back' });

async function refusedOnce(page) {
    await testid(page, 'restore-phrase').fill(BAD.join(' '));
    await testid(page, 'restore-continue').click();
    await testid(page, 'onb-error').waitFor({ timeout: 60000 });
    assert.equal(await testid(page, 'onb-error').innerText(), REFUSED);
}

async function createPassword(page, pw) {
    await step(page, 'create');
    await testid(page, 'create-password').fill(pw);
    await testid(page, 'create-repeat').fill(pw);
    await testid(page, 'create-submit').click();
}

test('a refused phrase, then the corrected one restores the wallet', { skip, timeout: 180000 }, async () => {
    const { page, errors } = await openOnboarding();
    await refusedOnce(page);
    await shot(page, 'serve-restore-01-refused');
    // Corrected and pasted one word a line.
    await testid(page, 'restore-phrase').fill(GOOD.join('\n') + '\n');
    await testid(page, 'restore-continue').click();
    await createPassword(page, 'Restore12');
    await testid(page, 'app-frame').waitFor({ timeout: 60000 });
    await shot(page, 'serve-restore-02-restored');
    assert.equal(await testid(page, 'seed-backup').count(), 0);
    assert.deepEqual(errors, []);
});

test('a refused phrase, then Back and Create makes a new wallet', { skip, timeout: 180000 }, async () => {
    const { page, errors } = await openOnboarding();
    await refusedOnce(page);
    await back(page).click();
    await step(page, 'choose');
    await testid(page, 'choose-create').click();
    await createPassword(page, 'Create123');
    await testid(page, 'seed-backup').waitFor({ timeout: 60000 });
    const words = await testid(page, 'seed-words').locator('.word .mono').allInnerTexts();
    assert.equal(words.length, 12, `seed words: ${words.join(' ')}`);
    assert.notDeepEqual(words, BAD);
    await shot(page, 'serve-restore-03-created');
    await testid(page, 'seed-saved').click();
    await testid(page, 'app-frame').waitFor();
    assert.deepEqual(errors, []);
});
