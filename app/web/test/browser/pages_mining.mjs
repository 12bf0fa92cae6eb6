// Mining in advanced mode in the built page over a fake shell, in English and Russian: the
// thread field (300 shows 256, empty shows 1), pool mining on the default endpoint for the
// wallet address, a stop with an empty reply, solo mining with the hash rate, and a found block
// announced by two node lines counted once. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, emit, gotoPage, ME
} from './helpers/pages_harness.mjs';
import { DEFAULT_POOL } from '../../src/lib/constants.js';
import { countText } from '../../src/lib/i18n.js';

const openApp = usePages();

const HASH = '0000abcdef'.repeat(6) + '1234';

describeLangs('mining', (lang, t) => {
    test('pool and solo mining, hash rate and a found block', async () => {
        const page = await openApp({
            lang,
            mode: 'advanced',
            handlers: {
                mining_start: { value: 'Pitshare mining started.' },
                mining_start_solo: { value: 'ok' },
                mining_stop: { value: '' },
                mining_solo_hashrate: { value: { status: 'running', hps: 15320, threads: 1, uptime: 42 } }
            }
        });
        await gotoPage(page, 'mining');
        const threads = testid(page, 'threads');
        await threads.fill('');
        await threads.pressSequentially('300');
        assert.equal(await threads.inputValue(), '256');
        await threads.fill('');
        await threads.press('Backspace');
        assert.equal(await threads.inputValue(), '1');
        await threads.fill('3');
        await page.locator('#pool-addr').fill('');
        await shot(page, `${lang}-mining-pool`);
        await testid(page, 'mining-start').click();
        await run(page, 100);
        assert.deepEqual(await cmds(page, 'mining_start'), [{ host: DEFAULT_POOL, account: ME, threads: 3 }]);
        assert.equal(await testid(page, 'mining-msg').innerText(), t('Pool mining is running.'));
        await testid(page, 'mining-hashrate').click();
        await run(page, 50);
        assert.match(await testid(page, 'hashrate').innerText(), new RegExp(t('shown on pool website')));
        assert.equal((await cmds(page, 'mining_solo_hashrate')).length, 0, 'pool mode reads nothing');
        await shot(page, `${lang}-mining-pool-running`);
        await testid(page, 'mining-stop').click();
        await run(page, 100);
        assert.equal(await testid(page, 'mining-msg').innerText(), t('Mining is not running.'));

        await page.locator('#pool-payout').fill('0x' + 'cd'.repeat(32));
        await testid(page, 'mining-start').click();
        await run(page, 100);
        assert.equal((await cmds(page, 'mining_start')).at(-1).account, 'cd'.repeat(32));
        await testid(page, 'mining-stop').click();
        await run(page, 100);

        await page.locator('.modecard').first().click();
        await run(page, 50);
        await testid(page, 'threads').fill('1');
        await testid(page, 'mining-start').click();
        await run(page, 100);
        assert.deepEqual(await cmds(page, 'mining_start_solo'), [{ threads: 1 }]);
        await testid(page, 'mining-hashrate').click();
        await run(page, 100);
        assert.match(await testid(page, 'hashrate').innerText(), /15\.32 KH\/s/);

        await emit(page, 'node://line', { text: '[miner] Found block #500: ' + HASH, stream: 'stdout' });
        await emit(page, 'node://line', { text: 'Mined and broadcasted block #500 ' + HASH, stream: 'stdout' });
        await run(page, 100);
        const card = await testid(page, 'found-block').innerText();
        assert.match(card, /#500/);
        assert.match(card, new RegExp(HASH));
        assert.ok(!card.includes(t('Blocks found this session:')), 'one block counted once');
        assert.ok(card.includes(t('Nearest mining reward unlock:') + ' ' + t('about') + ' ' + countText(100, 'blocks', lang)), card);
        assert.equal(await testid(page, 'toast-text').innerText(), t('Solo block found!') + ' #500');
        await shot(page, `${lang}-mining-solo-found`);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
