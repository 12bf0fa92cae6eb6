// A node that ends on its own is shown ended, in English and Russian: in the app, on the
// settings page, the event "node://exit" takes the interface to the onboarding's node step with
// the exit in its error line (no "Node running", no "Stop node" left); from there a start and
// an unlock bring the app back. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, setHandler, gotoPage
} from './helpers/pages_harness.mjs';

const openApp = usePages();

describeLangs('node exit', (lang, t) => {
    test('the node step with the exit, then start and unlock again', async () => {
        const page = await openApp({ lang, handlers: { wallet_password: { value: 'ready' } } });
        await gotoPage(page, 'settings');
        assert.equal(await testid(page, 'status-line').innerText(), t('Node running'));
        await page.evaluate(() => window.__emit('node://exit', { text: 'exit code -9' }));
        await run(page, 100);
        assert.equal(await testid(page, 'onboarding').getAttribute('data-step'), 'node');
        assert.equal(await testid(page, 'onb-error').innerText(), t('Node stopped') + ' (' + t('exit code') + ' -9)');
        const body = await page.locator('body').innerText();
        assert.ok(!body.includes(t('Node running')), body);
        assert.ok(!body.includes(t('Stop node')), body);
        await shot(page, `${lang}-node-exit`);
        // no polls go to the dead node
        const polls = (await cmds(page, 'node_status')).length;
        await run(page, 30000);
        assert.equal((await cmds(page, 'node_status')).length, polls);

        await setHandler(page, 'node_start', { value: 'unlock' });
        await testid(page, 'node-start').click();
        await run(page, 100);
        assert.equal(await testid(page, 'onboarding').getAttribute('data-step'), 'unlock');
        await testid(page, 'unlock-password').fill('Secret12');
        await testid(page, 'unlock-submit').click();
        const frame = testid(page, 'app-frame');
        for (let i = 0; i < 30 && (await frame.count()) === 0; i += 1) await run(page, 200);
        await run(page, 300);
        assert.equal(await frame.count(), 1);
        assert.ok((await testid(page, 'sidebar').innerText()).includes(t('Node running')));
        assert.deepEqual((await cmds(page, 'wallet_password')).at(-1), { pw: 'Secret12' });
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
