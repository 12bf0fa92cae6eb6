// The settings page in the built page over a fake shell, in English and Russian: the node tab
// (status, refresh with its 900 ms pause), the history tab (node_wallet_ops with tab and limit,
// the stepper bounds, rows and details), the security tab (the log-out box, the seed dialogs),
// the node mode tab and the language switch. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, gotoPage, T
} from './helpers/pages_harness.mjs';

const openApp = usePages();

const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const OPS = [
    '[2026-03-01 10:00:00 UTC] TX OUT amount=5 fee=0.1 to=' + 'c'.repeat(64) + ' tx=ab12 [h=40] (3/7)',
    'PUB chan=fixture mem_h=77 text=hello\nsecond line',
    'COINBASE reward=240 fees=0 [h=9]'
];
const tab = (page, name) => page.locator(`[data-tab="${name}"]`).click();

describeLangs('settings', (lang, t) => {
    test('node, history, security and mode tabs', async () => {
        const page = await openApp({
            lang,
            handlers: { node_wallet_ops: { value: OPS }, node_seed: { seq: [{ error: 'ERROR: wrong wallet password' }, { value: SEED }] } }
        });
        await gotoPage(page, 'settings');
        assert.equal(await testid(page, 'status-line').innerText(), t('Node running'));
        const before = (await cmds(page, 'node_status')).length;
        await testid(page, 'refresh-status').click();
        await run(page, 100);
        assert.equal((await cmds(page, 'node_status')).length, before + 1);
        assert.equal(await testid(page, 'refresh-status').isDisabled(), true);
        await run(page, 900);
        assert.equal(await testid(page, 'refresh-status').isDisabled(), false);
        await shot(page, `${lang}-settings-node`);

        await tab(page, 'history');
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_wallet_ops')).at(-1), { tab: 'pending', limit: 20 });
        await page.locator('[data-htab="confirmed"]').click();
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_wallet_ops')).at(-1), { tab: 'confirmed', limit: 20 });
        const limit = testid(page, 'history-limit');
        await limit.fill('0');
        assert.equal(await limit.inputValue(), '1');
        await limit.fill('9999');
        assert.equal(await limit.inputValue(), '5000');
        assert.equal(await page.getByRole('button', { name: t('Increase') }).isDisabled(), true);
        await testid(page, 'history-refresh').click();
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_wallet_ops')).at(-1), { tab: 'confirmed', limit: 5000 });
        const titles = await testid(page, 'ops').locator('.title').allInnerTexts();
        assert.deepEqual(titles, [t('Sent') + ' 5 VRNK → cccccc…cccccc', t('Channel message') + ' → #fixture',
            t('Mining reward') + ' 240 VRNK']);
        await testid(page, 'ops').locator('.op').nth(1).click();
        await run(page, 50);
        const details = await testid(page, 'ops').locator('.details').innerText();
        assert.ok(details.includes(t('text:') + ' hello\nsecond line'), details);
        await page.locator('[data-htab="confirming"]').click();
        await run(page, 100);
        assert.deepEqual(await testid(page, 'ops').locator('.confbox .mono').allInnerTexts(), ['3/7', '…', '…']);
        await shot(page, `${lang}-settings-history`);

        await tab(page, 'security');
        await run(page, 50);
        assert.equal(await testid(page, 'logout').isDisabled(), true);
        await testid(page, 'saved-seed').check();
        assert.equal(await testid(page, 'logout').isDisabled(), false);
        await shot(page, `${lang}-settings-security`);
        await tab(page, 'node');
        await tab(page, 'security');
        assert.equal(await testid(page, 'saved-seed').isChecked(), false, 'the box is cleared when the tab is shown again');

        await testid(page, 'show-seed').click();
        await run(page, 50);
        assert.equal(await testid(page, 'seed-submit').isDisabled(), true);
        await testid(page, 'seed-password').fill('bad');
        await testid(page, 'seed-password').press('Enter');
        await run(page, 100);
        assert.equal(await testid(page, 'seed-error').innerText(), t('Wrong wallet password. Try again.'));
        assert.equal(await testid(page, 'toast-text').innerText(), t('Wrong wallet password. Try again.'));
        await shot(page, `${lang}-settings-seed-confirm`);
        await testid(page, 'seed-password').fill('Good1234');
        await testid(page, 'seed-submit').click();
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_seed')).map((a) => a.password), ['bad', 'Good1234']);
        assert.equal(await testid(page, 'seed-words').locator('.word').count(), 12);
        await shot(page, `${lang}-settings-seed-show`);
        await page.keyboard.press('Escape');
        await run(page, 50);
        await page.getByRole('button', { name: t('How to log out (manual)') }).click();
        await run(page, 50);
        // five numbered steps, each a title over its line
        const steps = testid(page, 'logout-help').locator('ol > li');
        assert.deepEqual(await steps.locator('b').allInnerTexts(), ['Save the seed phrase', 'Stop the node',
            'Delete the wallet file', 'Optionally clear chain data', 'Verify'].map(t));
        assert.deepEqual(await steps.evaluateAll((lis) => lis.map((li) => [getComputedStyle(li).display,
            getComputedStyle(li.parentElement).listStyleType])), Array(5).fill(['list-item', 'decimal']));
        await shot(page, `${lang}-settings-logout-help`);
        assert.equal(await testid(page, 'logout-help').evaluate((el) => getComputedStyle(el).opacity), '1');
        await page.keyboard.press('Escape');

        await tab(page, 'mode');
        await run(page, 50);
        await shot(page, `${lang}-settings-mode`);
        await page.locator('[data-mode="lite"]').click();
        await run(page, 50);
        assert.equal(await testid(page, 'toast-text').innerText(), t('Node mode is already selected.'));
        assert.equal((await cmds(page, 'node_stop')).length, 0);

        // Language switch: the other language at once.
        await testid(page, 'lang-switch').click();
        await page.getByRole('menuitem', { name: lang === 'en' ? 'Русский' : 'English' }).click();
        await run(page, 50);
        assert.equal(await testid(page, 'lang-switch').innerText(), lang === 'en' ? 'RU' : 'ENG');
        assert.equal(await page.locator('[data-tab="mode"]').innerText(), T(lang === 'en' ? 'ru' : 'en')('Node mode'));
        await shot(page, `${lang}-settings-language-switched`);

        await page.locator('[data-mode="advanced"]').click();
        await run(page, 200);
        assert.equal((await cmds(page, 'node_stop')).length, 1);
        assert.equal(await testid(page, 'onboarding').getAttribute('data-step'), 'node');
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
