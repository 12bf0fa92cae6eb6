// The wallet page in the built page over a fake shell, in English and Russian: balance,
// address, the recent list with its confirmation progress; 37 items, then "Show 100 more"
// asks for 137; a reward at the tip gives one unlock count on the card and its row, and a found
// transaction its own time. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, ME, BALANCE, txRows, openWallet
} from './helpers/pages_harness.mjs';
import { txTimestamp } from '../../src/lib/wallet/txs.js';

const openApp = usePages();

describeLangs('wallet', (lang, t) => {
    test('balance, address and recent transactions', async () => {
        const page = await openApp({
            lang,
            handlers: {
                node_balance: { value: { ...BALANCE, pending: 2, pendingLeft: 3, locked: 240, lockedLeft: 60, total: 254.5 } },
                node_tx_recent: { value: txRows(37) }
            }
        });
        await openWallet(page);
        assert.equal(await testid(page, 'wallet-address').inputValue(), ME);
        assert.equal(await testid(page, 'balance-total').innerText(), '254.5');
        assert.deepEqual(await cmds(page, 'node_tx_recent'), [{ address: ME, limit: 100 }]);
        assert.equal(await testid(page, 'tx-list').locator('li').count(), 37);
        const confs = await testid(page, 'tx-conf').allInnerTexts();
        // heights 500, 497, 494: a transfer at the tip has 1/7; the reward of block 494 is
        // credited at 594, 94 blocks above the tip of 500
        assert.equal(confs[0], '1/7 · ' + t('minimum') + ' 6 ' + t('block(s) left until confirmation'));
        assert.equal(confs[2], '6/100 · ' + t('minimum') + ' 94 ' + t('block(s) left until mining reward unlock'));
        assert.equal(confs[3], '7/7');
        await shot(page, `${lang}-wallet`);
        await testid(page, 'more-txs').click();
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_tx_recent')).at(-1), { address: ME, limit: 137 });
        await page.mouse.wheel(0, 4000);
        await run(page, 100);
        await shot(page, `${lang}-wallet-transactions`);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });

    test('one unlock count for a reward; a found transaction shows its own time', async () => {
        // one reward mined at the tip: the node's balance says 100 more blocks
        const tip = 500;
        const page = await openApp({
            lang,
            handlers: {
                node_balance: { value: { ...BALANCE, locked: 240, lockedLeft: 100, total: 252.5 } },
                node_tx_recent: { value: [{ dir: 'MINED', height: tip, time: '2026-03-02 11:59:00 UTC', tx: 'cd'.repeat(32), amount: '240', fee: '0' }] },
                // as the node prints it: Unix seconds, "-" for a coinbase's sender
                node_tx_find: { value: { tx: 'cd'.repeat(32), block: tip, time: '1797483483', kind: 'coinbase', from: '-', to: ME, amount: '240', fee: '0' } }
            }
        });
        await openWallet(page);
        const card = await page.locator('.balrow').filter({ hasText: t('locked') }).innerText();
        const row = await testid(page, 'tx-conf').innerText();
        assert.ok(card.includes(t('nearest unlock in') + ' 100 '), card);
        assert.equal(row, '0/100 · ' + t('minimum') + ' 100 ' + t('block(s) left until mining reward unlock'));
        await testid(page, 'find-input').fill('0x' + 'cd'.repeat(32));
        await testid(page, 'find-btn').click();
        await run(page, 100);
        const found = await testid(page, 'found').locator('dd').allInnerTexts();
        assert.equal(found[2], txTimestamp(1797483483000), "the block's time, not the click's");
        assert.equal(found[4], '- (coinbase)');
        await testid(page, 'found').scrollIntoViewIfNeeded();
        await shot(page, `${lang}-wallet-reward-found`);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
