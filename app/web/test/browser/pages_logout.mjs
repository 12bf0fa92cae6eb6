// Log-out from the settings page in the built page over a fake shell, in English and Russian:
// a failing node_stop or wallet_wipe_main is reported and the page stays; a complete log-out
// ends on the start screen with its toast. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, setHandler, gotoPage
} from './helpers/pages_harness.mjs';

const openApp = usePages();

const tab = (page, name) => page.locator(`[data-tab="${name}"]`).click();

describeLangs('log-out', (lang, t) => {
    test('log-out reports failures and stays; a complete one leaves', async () => {
        const page = await openApp({
            lang,
            handlers: { node_stop: { error: 'stop refused' } }
        });
        await gotoPage(page, 'settings');
        await tab(page, 'security');
        await testid(page, 'saved-seed').check();
        await testid(page, 'logout').click();
        await run(page, 800);
        assert.equal(await testid(page, 'logout-error').innerText(), 'stop refused');
        assert.equal(await testid(page, 'app-frame').getAttribute('data-page'), 'settings');
        assert.equal((await cmds(page, 'wallet_wipe_main')).length, 0, 'a failed stop skips the wipe');
        assert.notEqual(await testid(page, 'toast-text').innerText(), 'Wallet removed. Start the node to create or restore a wallet.');
        await shot(page, `${lang}-settings-logout-failed`);

        await setHandler(page, 'node_stop', { value: null });
        await setHandler(page, 'wallet_wipe_main', { error: 'cannot remove wallet.json' });
        await testid(page, 'logout').click();
        await run(page, 800);
        assert.equal(await testid(page, 'logout-error').innerText(), 'cannot remove wallet.json');
        assert.equal(await testid(page, 'app-frame').count(), 1, 'still on the page');
        assert.equal((await cmds(page, 'wallet_wipe_main')).length, 1);

        await setHandler(page, 'wallet_wipe_main', { value: null });
        await setHandler(page, 'node_status', { value: { height: 500, localHeight: 500, networkHeight: 500, blocksLeft: 0, synced: true, peerTips: 3 } });
        // the node is stopped now: stop and start it from the node tab to log out again
        await tab(page, 'node');
        await testid(page, 'stop-node').click();
        await run(page, 100);
        assert.equal(await testid(page, 'toast-text').innerText(), t('Node stopped. Start it again to reconnect.'));
        assert.equal(await testid(page, 'onboarding').getAttribute('data-step'), 'node');
        await page.context().close();
    });

    test('a complete log-out', async () => {
        const page = await openApp({ lang });
        await gotoPage(page, 'settings');
        await tab(page, 'security');
        await testid(page, 'saved-seed').check();
        await testid(page, 'logout').click();
        await run(page, 100);
        assert.match(await testid(page, 'logout').innerText(), new RegExp(t('Logging out…')));
        await run(page, 700);
        assert.equal(await testid(page, 'onboarding').getAttribute('data-step'), 'node');
        // no Russian entry: stays English
        assert.equal(await testid(page, 'toast-text').innerText(), 'Wallet removed. Start the node to create or restore a wallet.');
        assert.equal((await cmds(page, 'wallet_wipe_main')).length, 1);
        await shot(page, `${lang}-settings-logged-out`);
        await page.context().close();
    });
});
