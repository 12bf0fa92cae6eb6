// What the onboarding says when the node refuses or ends, in Russian and English: a refused
// phrase, a full disk at create (the node's own line kept under the text), a kill during
// create's password (what happened, no advice); a port the node cannot bind refused before any
// start; the peer hint naming peers.txt; the one display of a new seed phrase asking before
// Escape closes it. Screenshots go to <build>/screenshots/web-core/.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, calls, run, shot } from './helpers/core_harness.mjs';
import { ctx, useBrowser, base, settingsDisk, testid, stepOf } from './helpers/core_onboarding_cases.mjs';
import { translate } from '../../src/lib/i18n.js';

useBrowser();

const FULL = 'Failed to save wallet.json: write failed: No space left on device';
const KILLED = 'The node stopped before the wallet prompt (exit code -9). Close any other varnok process, then start it again.';
const REFUSED = 'Invalid seed phrase. Check the words and try again.';
const PHRASE = 'abandon ability able about above absent absorb abstract absurd abuse access accident';

// A first-run page on the "choose" step over a started lite node.
async function atChoice(lang, handlers) {
    const page = await openPage(ctx.browser, ctx.server.url, {
        handlers: base(handlers), disk: lang === 'ru' ? settingsDisk({ lang: 'ru' }) : {},
    });
    await run(page, 2500);
    await testid(page, 'mode-lite').click();
    await run(page, 200);
    assert.equal(await stepOf(page), 'choose');
    return page;
}

async function createWith(page, pw) {
    await testid(page, 'choose-create').click();
    await run(page, 50);
    await testid(page, 'create-password').fill(pw);
    await testid(page, 'create-repeat').fill(pw);
    await testid(page, 'create-submit').click();
    await run(page, 200);
}

describe('node errors on the onboarding', () => {
    for (const lang of ['ru', 'en']) {
        const T = (s) => translate(s, lang);
        test(`refused phrase, full disk, a killed node (${lang})`, async () => {
            const cases = [
                // name, handlers, action, text shown, detail shown, step it is shown on
                ['refused-phrase', { wallet_mnemonic: { error: REFUSED } }, async (page) => {
                    await testid(page, 'choose-restore').click();
                    await run(page, 50);
                    await testid(page, 'restore-phrase').fill(PHRASE);
                    await testid(page, 'restore-continue').click();
                    await run(page, 200);
                }, T(REFUSED), null, 'restore'],
                ['full-disk', { wallet_password: { error: FULL } }, (page) => createWith(page, 'Secret123'),
                    T('The disk is full: the wallet file could not be written. Free some disk space, then try again.'), FULL, 'create'],
                ['killed-at-create', { wallet_password: { error: KILLED } }, (page) => createWith(page, 'Secret123'),
                    // the node is gone: its start step, not a password form it cannot take
                    T('Node stopped') + ' (' + T('exit code') + ' -9)', null, 'node'],
            ];
            for (const [name, handlers, act, text, detail, step] of cases) {
                const page = await atChoice(lang, handlers);
                await act(page);
                assert.equal(await stepOf(page), step, name);
                assert.equal(await testid(page, 'onb-error').innerText(), text, name);
                const shown = testid(page, 'onb-error-detail');
                assert.equal(detail === null ? await shown.count() : await shown.innerText(), detail ?? 0, name);
                const body = await page.locator('body').innerText();
                assert.ok(!body.includes('Close any other'), `${name}: no advice that does not fit`);
                if (lang === 'ru') assert.match(text, /[а-яё]/i, `${name}: said in Russian`);
                await shot(page, `${lang}-41-error-${name}`);
                await page.context().close();
            }
        });
    }

    test('a port the node cannot bind is refused; the peer hint names peers.txt', async () => {
        for (const lang of ['ru', 'en']) {
            const T = (s) => translate(s, lang);
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base(), disk: settingsDisk({ nodeMode: 'advanced', lang }),
            });
            await run(page, 2500);
            assert.equal(await stepOf(page), 'node');
            const hint = await page.locator('[data-testid="node-peer"] ~ .field-hint').innerText();
            assert.equal(hint, T('host:port - leave empty to connect to the peers listed in peers.txt'));
            assert.ok(!/built-in|встроенн/i.test(hint), hint);
            for (const port of ['abc', '70000']) {
                await testid(page, 'node-port').fill(port);
                await testid(page, 'node-start').click();
                await run(page, 100);
                assert.equal(await testid(page, 'onb-error').innerText(), T('Enter a port number from 1 to 65535.'));
            }
            await shot(page, `${lang}-42-port-refused`);
            assert.equal((await calls(page, 'node_start')).length, 0);
            await testid(page, 'node-port').fill('2222');
            await testid(page, 'node-start').click();
            await run(page, 100);
            assert.deepEqual((await calls(page, 'node_start')).map((c) => c.args.port), ['2222']);
            await page.context().close();
        }
    });
});

describe('the one display of a new seed phrase', () => {
    test('Escape and the backdrop ask first; only "Close anyway" or "I saved it" close it', async () => {
        const page = await atChoice('ru', {});
        await createWith(page, 'Пароль12');
        await run(page, 1600);
        const T = (s) => translate(s, 'ru');
        const dialog = testid(page, 'seed-backup');
        const words = () => testid(page, 'seed-words').locator('.word').count();
        assert.equal(await words(), 12);
        await page.keyboard.press('Escape');
        await run(page, 50);
        assert.equal(await dialog.count(), 1, 'one Escape does not close it');
        assert.equal(await words(), 12, 'the words stay on screen');
        assert.ok((await testid(page, 'seed-leave-warning').innerText()).includes(T('Close without saving the seed phrase?')));
        await shot(page, 'ru-43-seed-leave-warning');
        await testid(page, 'seed-stay').click();
        await run(page, 50);
        assert.equal(await testid(page, 'seed-leave-warning').count(), 0);
        // the backdrop asks the same
        await testid(page, 'dialog-backdrop').click({ position: { x: 10, y: 400 } });
        await run(page, 50);
        assert.equal(await testid(page, 'seed-leave-warning').count(), 1);
        await testid(page, 'seed-leave').click();
        await run(page, 50);
        assert.equal(await dialog.count(), 0);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
