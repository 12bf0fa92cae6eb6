// Coin transfers (the checks in order, a refusal by the node in the password dialog, an
// accepted transfer and its local balance move) and the lookup by hash, with a failing list,
// in the built page over a fake shell. Screenshots go to <build>/screenshots/web-pages/.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, run, shot, testid, cmds, setHandler, ME, TO, openWallet
} from './helpers/pages_harness.mjs';

const openApp = usePages();

describe('wallet transfers', () => {
    test('checks, a refusal and an accepted transfer', async () => {
        const page = await openApp({
            handlers: { node_send_coins: { error: 'ERROR: insufficient funds' } }
        });
        await openWallet(page);
        const toast = () => testid(page, 'toast-text').innerText();
        const fill = async (to, amount, fee) => {
            await page.locator('#send-to').fill(to);
            await page.locator('#send-amount').fill(amount);
            await page.locator('#send-fee').fill(fee);
            await testid(page, 'send-coins').click();
            await run(page, 50);
        };
        const cases = [
            [TO.slice(2), '1', '0', 'Recipient address must be 64 hex characters.'],
            [TO, '0', '0', 'Enter an amount greater than zero.'],
            [TO, '1', '-1', 'Invalid fee amount'],
            [TO, '1', '13', 'Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get confirmations.'],
            [TO, '12', '0,6', 'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.']
        ];
        for (const [to, amount, fee, text] of cases) {
            await fill(to, amount, fee);
            assert.equal(await toast(), text, `${amount} ${fee}`);
            assert.equal(await testid(page, 'sign-password').count(), 0);
        }
        await shot(page, 'en-wallet-send-refused-locally');

        // Amount plus fee equal to the balance passes; the node refuses it.
        await fill('0X' + TO, '12,4', '0.1');
        assert.equal(await testid(page, 'sign-password').count(), 1);
        assert.match(await testid(page, 'sign-password').innerText(), new RegExp(TO));
        await testid(page, 'sign-input').fill('pw');
        await testid(page, 'sign-submit').click();
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_send_coins'))[0], { to: TO, amount: '12.4', fee: '0.1', password: 'pw' });
        assert.equal(await testid(page, 'sign-error').innerText(),
            'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.');
        await shot(page, 'en-wallet-send-refused-by-node');

        await setHandler(page, 'node_send_coins', { value: 'tx queued' });
        await setHandler(page, 'node_balance', { error: 'later' });
        await page.keyboard.press('Escape');
        await fill(TO, '5', '');
        await testid(page, 'sign-input').fill('pw2');
        await testid(page, 'sign-input').press('Enter');
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_send_coins')).at(-1), { to: TO, amount: '5', fee: '0', password: 'pw2' });
        assert.equal(await testid(page, 'sign-password').count(), 0, 'closed after success');
        assert.equal(await testid(page, 'balance-available').innerText(), '7.5');
        assert.equal(await testid(page, 'balance-pending').innerText(), '5');
        assert.equal(await page.locator('#send-to').inputValue(), '');
        assert.equal(await page.locator('#send-fee').inputValue(), '');
        assert.ok(await page.getByText('Transfer queued - mine a block for it to confirm.').isVisible());
        await shot(page, 'en-wallet-sent');
        await page.context().close();
    });

    test('find by hash and a failing list', async () => {
        const HASH = 'cd'.repeat(32);
        const page = await openApp({
            handlers: {
                node_tx_find: { seq: [
                    { value: { tx: HASH, block: 12345, time: '2026-03-01 08:00:00 UTC', kind: 'coinbase', from: '', to: ME, amount: '240', fee: '0' } },
                    { error: 'Transaction not found.' }
                ] },
                node_tx_recent: { error: 'node busy <b>now</b>' }
            }
        });
        await openWallet(page);
        assert.equal(await testid(page, 'tx-error').innerText(), '!\nCould not load history\nnode busy <b>now</b>');
        await testid(page, 'find-input').fill('0x123');
        await testid(page, 'find-btn').click();
        await run(page, 50);
        assert.equal(await testid(page, 'toast-text').innerText(), 'Invalid hash format. Expected 64 hex characters.');
        assert.equal((await cmds(page, 'node_tx_find')).length, 0);
        await testid(page, 'find-input').fill('0x' + HASH.toUpperCase());
        await testid(page, 'find-input').press('Enter');
        await run(page, 50);
        assert.deepEqual(await cmds(page, 'node_tx_find'), [{ hash: HASH.toUpperCase() }]);
        const box = await testid(page, 'found').innerText();
        assert.match(box, /#12,345/);
        assert.match(box, /coinbase/);
        assert.match(box, /- \(coinbase\)/);
        await shot(page, 'en-wallet-found');
        await testid(page, 'find-btn').click();
        await run(page, 50);
        assert.equal(await testid(page, 'toast-text').innerText(), 'Transaction not found.');
        assert.equal(await testid(page, 'found').count(), 0);
        await page.context().close();
    });
});
