// The mining page in lite mode (the explanation that leads to the settings) and a refused
// start, in the built page over a fake shell. Screenshots go to <build>/screenshots/web-pages/.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, gotoPage
} from './helpers/pages_harness.mjs';

const openApp = usePages();

describeLangs('mining in lite mode', (lang) => {
    test('lite mode explains and leads to the settings', async () => {
        const page = await openApp({ lang });
        await gotoPage(page, 'mining');
        assert.equal(await testid(page, 'mining-lite').count(), 1);
        await shot(page, `${lang}-mining-lite`);
        await testid(page, 'mining-lite').locator('button').click();
        await run(page, 50);
        assert.equal(await testid(page, 'app-frame').getAttribute('data-page'), 'settings');
        await page.context().close();
    });
});

describe('mining failures', () => {
    test('a refused start leaves the miner stopped with the node text', async () => {
        const page = await openApp({
            mode: 'advanced',
            handlers: { mining_start: { error: 'pool unreachable' } }
        });
        await gotoPage(page, 'mining');
        await testid(page, 'mining-start').click();
        await run(page, 100);
        assert.equal(await testid(page, 'toast-text').innerText(), 'pool unreachable');
        assert.equal(await testid(page, 'mining-status').innerText(), 'Stopped');
        assert.equal(await testid(page, 'mining-start').isDisabled(), false);
        await page.context().close();
    });
});
