// A failed gui_write is shown once as a toast ("Could not save settings: " and the error, the
// first piece translated), in English and in Russian; the next failure stays quiet.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, calls, run, shot } from './helpers/core_harness.mjs';
import { ctx, useBrowser, base, settingsDisk, testid } from './helpers/core_onboarding_cases.mjs';
import { translate } from '../../src/lib/i18n.js';

useBrowser();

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
