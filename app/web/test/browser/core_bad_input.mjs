// Bad input in the built page over a fake shell: markup in node texts stays text, failing
// commands leave no spinner, damaged or foreign blobs load as a fresh installation, and a
// failed gui_write is shown once as a toast.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, calls, run, shot } from './helpers/core_harness.mjs';
import {
    ctx, useBrowser, base, settingsDisk, testid, stepOf,
} from './helpers/core_onboarding_cases.mjs';
import { translate } from '../../src/lib/i18n.js';

useBrowser();

describe('bad input', () => {
    const MARKUP = '<img src=x onerror="window.__xss=1">';

    test('node texts with markup are shown as text; no spinner is left', async () => {
        const page = await openPage(ctx.browser, ctx.server.url, {
            handlers: base({ node_start: { delay: 300, error: MARKUP } }),
            disk: settingsDisk({ nodeMode: 'advanced' }),
        });
        await run(page, 2500);
        await testid(page, 'node-start').click();
        await run(page, 100);
        assert.equal(await page.locator('[data-testid="node-start"] .spin').count(), 1);
        await run(page, 300);
        assert.equal(await testid(page, 'onb-error').innerText(), MARKUP);
        assert.equal(await page.locator('[data-testid="node-start"] .spin').count(), 0);
        assert.equal(await testid(page, 'node-start').isDisabled(), false);
        assert.equal(await page.locator('img[src="x"]').count(), 0);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        await shot(page, 'en-19-node-error-markup');
        await page.context().close();
    });

    test('a channel name and a balance error holding markup stay text in the app', async () => {
        const page = await openPage(ctx.browser, ctx.server.url, {
            handlers: base({ node_start: { value: 'ready' }, node_balance: { error: MARKUP } }),
            disk: settingsDisk({ nodeMode: 'lite' }, { channels_1: [{ id: MARKUP, name: MARKUP }] }),
        });
        await run(page, 2500 + 1600);
        assert.equal(await testid(page, 'app-frame').count(), 1);
        assert.equal(await testid(page, 'toast-text').innerText(), 'Could not read balance: ' + MARKUP);
        assert.equal(await page.locator('img[src="x"]').count(), 0);
        assert.equal(await page.evaluate(() => window.__xss), undefined);
        assert.ok((await page.evaluate(() => document.body.innerText)).includes(MARKUP));
        await shot(page, 'en-20-app-markup');
        await page.context().close();
    });

    test('damaged or foreign blobs load as a fresh installation', async () => {
        const foreign = Buffer.from('{"nodeMode":"advanced","lang":"ru"}').toString('base64');
        for (const disk of [
            { 'settings.dat': '%%% not base64', 'chats.dat': 'AAAA' },
            { 'settings.dat': foreign },
        ]) {
            const page = await openPage(ctx.browser, ctx.server.url, { handlers: base(), disk });
            await run(page, 2500);
            assert.equal(await stepOf(page), 'mode');
            assert.equal(await page.locator('html').getAttribute('lang'), 'en');
            assert.deepEqual(page.pageErrors, []);
            await page.context().close();
        }
    });

    test('a failed save is shown once as a toast, in both languages', async () => {
        for (const lang of ['en', 'ru']) {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({ gui_write: { seq: [{ error: 'write failed: No space left on device' }, { error: 'again' }, { value: null }] } }),
                disk: lang === 'ru' ? settingsDisk({ lang: 'ru' }) : {},
            });
            await run(page, 2500);
            await testid(page, 'mode-advanced').click();
            await run(page, 200);
            const want = translate('Could not save settings:', lang) + ' write failed: No space left on device';
            assert.equal(await testid(page, 'toast-text').innerText(), want);
            await shot(page, `${lang}-21-save-failed`);
            await page.locator('[data-testid="toast"] button').click();
            await testid(page, 'node-start').click();
            await run(page, 300);
            assert.equal(await testid(page, 'toast').count(), 0, 'the second failure is not shown again');
            assert.equal((await calls(page, 'gui_write')).length, 2);
            await page.context().close();
        }
    });
});
