import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    normalizeDecimal, feeTextValid, feeForNode, parseAmountText, validateCoinTransfer,
    validateMessageFee, balanceAfterSend, TEXTS
} from '../../src/lib/wallet/amounts.js';
import {
    txFromRow, txsFromRows, txFromDetail, txProgress, recentLimit, shownAfterRead, moreShown,
    shortTxHash, signedAmount, txTimestamp
} from '../../src/lib/wallet/txs.js';

const ADDR = 'ab'.repeat(32);
const SYNC = 'sync message';

test('fee texts: first comma becomes a point, up to 18 decimals', () => {
    const cases = [
        ['', true, '0'],
        ['  ', true, '0'],
        ['0', true, '0'],
        ['5.', true, '5.'],
        ['0,5', true, '0.5'],
        [' 1,25 ', true, '1.25'],
        ['1,2,3', false, '1.2,3'],
        ['0.' + '1'.repeat(18), true, '0.' + '1'.repeat(18)],
        ['0.' + '1'.repeat(19), false, '0.' + '1'.repeat(19)],
        ['-1', false, '-1'],
        ['.5', false, '.5'],
        ['1e3', false, '1e3'],
        ['abc', false, 'abc']
    ];
    for (const [text, valid, sent] of cases) {
        assert.equal(feeTextValid(text), valid, text);
        assert.equal(feeForNode(text), sent, text);
    }
    assert.equal(normalizeDecimal(' 3,5 '), '3.5');
});

test('message fee checks before the password', () => {
    const base = { ready: true, syncMessage: SYNC, available: 2 };
    const cases = [
        ['0', base, null],
        ['', base, null],
        ['2', base, null],
        ['2,5', base, TEXTS.feeConfirmed],
        ['2.5', { ...base, available: null }, null],
        ['1.' + '0'.repeat(19), base, TEXTS.fee],
        ['1', { ...base, ready: false }, SYNC]
    ];
    for (const [fee, opts, want] of cases) assert.equal(validateMessageFee(fee, opts), want, fee);
});

test('validateCoinTransfer in order', () => {
    const ok = { ready: true, syncMessage: SYNC, available: 10 };
    const cases = [
        [[ADDR, '1', '0'], ok, null],
        [['0X' + ADDR.toUpperCase(), '1', ''], ok, null],
        [['  0x' + ADDR + ' ', '1,5', '0,5'], ok, null],
        [[ADDR, '9', '1'], ok, null],
        [[ADDR, '9', '1.01'], ok, TEXTS.balance],
        [[ADDR, '1', '11'], ok, TEXTS.feeBalance],
        [[ADDR, '100', '0'], { ...ok, available: undefined }, null],
        [[ADDR, '100', '0'], { ...ok, available: NaN }, null],
        [[ADDR.slice(2), '1', '0'], ok, TEXTS.address],
        [[ADDR + 'a', '1', '0'], ok, TEXTS.address],
        [[ADDR, '0', '0'], ok, TEXTS.amount],
        [[ADDR, 'x', '0'], ok, TEXTS.amount],
        [[ADDR, '-2', '0'], ok, TEXTS.amount],
        [[ADDR, '1', '-1'], ok, TEXTS.fee],
        [[ADDR, '1', 'x'], ok, TEXTS.fee],
        [['bad', '0', 'x'], { ...ok, ready: false }, SYNC]
    ];
    for (const [[to, amount, fee], opts, want] of cases) {
        assert.equal(validateCoinTransfer(to, amount, fee, opts), want, `${to.slice(0, 6)} ${amount} ${fee}`);
    }
});

test('amounts in node texts', () => {
    const cases = [['12.5 VRNK', 12.5], ['1,5 vrnk', 1.5], ['-3', -3], ['', 0], ['abc', 0], ['+7.25', 7.25]];
    for (const [text, want] of cases) assert.equal(parseAmountText(text), want, text);
});

test('balance after a send moves the amount to pending', () => {
    assert.deepEqual(balanceAfterSend({ total: 20, available: 20, pending: 0.1, locked: 0 }, '5'),
        { total: 20, available: 15, pending: 5.1, locked: 0 });
    assert.deepEqual(balanceAfterSend({ available: 1.00005, pending: 0 }, '0,00001'), { available: 1, pending: 0 });
    assert.equal(balanceAfterSend(null, '5'), null);
});

test('transaction items from the node records', () => {
    const rows = [
        { dir: 'IN', height: 12, time: '2026-03-01 10:00:00 UTC', tx: '0xABCDEF', amount: '1.5 VRNK', fee: '0' },
        { dir: 'mined', height: 'x', time: '', tx: 'ff', amount: '240', fee: '' },
        { dir: 'SWAP', height: 3, time: '', tx: '', amount: '1', fee: '0' }
    ];
    const items = txsFromRows(rows, 99);
    assert.equal(items.length, 2);
    assert.deepEqual(items[0], { hash: 'abcdef', kind: 'in', amount: 1.5, fee: 0,
        ts: Date.parse('2026-03-01T10:00:00Z'), block: 12, from: null, to: null });
    assert.equal(items[1].kind, 'mined');
    assert.equal(items[1].block, 0);
    assert.equal(txFromRow({ dir: 'Swap', tx: 'a' }).kind, 'swap');
    const d = txFromDetail({ tx: 'AA', block: 5, time: '', kind: 'Coinbase', from: '', to: '0xBB', amount: '240', fee: '0' });
    assert.equal(d.kind, 'mined');
    assert.equal(d.from, null);
    assert.equal(d.to, 'bb');
    assert.equal(txFromDetail({ kind: 'transfer' }).kind, 'in');
});

test('a found transaction: its own time from Unix seconds, a coinbase from "-"', () => {
    // as the node prints a detail: time in Unix seconds, "-" for a coinbase's sender
    const coinbase = txFromDetail({
        tx: '0x' + 'CD'.repeat(32), block: 12, time: '1797483483', kind: 'coinbase', from: '-',
        to: '0x' + ADDR, amount: '240', fee: '0'
    });
    assert.equal(coinbase.ts, Date.parse('2026-12-17T04:58:03Z'));
    assert.equal(coinbase.from, null);
    assert.equal(coinbase.to, ADDR);
    const cases = [
        // [time text, ts]
        ['1797483483', 1797483483000],
        [' 0 ', 0],
        ['2026-03-01 10:00:00 UTC', Date.parse('2026-03-01T10:00:00Z')],
        ['', 0],
        ['soon', 0]
    ];
    for (const [time, ts] of cases) assert.equal(txFromDetail({ time }).ts, ts, time);
    assert.equal(txTimestamp(txFromDetail({ time: '' }).ts), '');
    assert.equal(txFromDetail({ from: '0x' + ADDR.toUpperCase() }).from, ADDR);
});

test('confirmation progress of wallet rows', () => {
    const cases = [
        // [kind, block, height, text, left]: "left" is the node's own count, the balance
        // card's "at least n more blocks" (a reward of block b is credited at tip b + 100,
        // a transfer is spendable at its 7th confirmation, its block being the first)
        ['mined', 500, 500, '0/100', 100],
        ['mined', 460, 500, '40/100', 60],
        // the node's own view of a reward with 60 blocks above it: "at least 40 more blocks"
        ['mined', 440, 500, '60/100', 40],
        ['mined', 401, 500, '99/100', 1],
        ['mined', 400, 500, '100/100', 0],
        ['mined', 600, 500, '0/100', 100],
        ['in', 500, 500, '1/7', 6],
        ['in', 494, 500, '7/7', 0],
        ['out', 495, 500, '6/7', 1],
        ['in', 600, 500, '1/7', 6],
        ['mined', 1, 50000, '100/100', 0]
    ];
    for (const [kind, block, height, text, left] of cases) {
        const p = txProgress({ kind, block }, height);
        assert.equal(p.text, text, `${kind} ${block}`);
        assert.equal(p.left, left);
        assert.equal(p.done, left === 0);
    }
    assert.equal(txProgress({ kind: 'in', block: 495 }, 500).tooltip, '6/7 · 1');
    assert.equal(txProgress({ kind: 'in', block: 494 }, 500).tooltip, '7/7');
    assert.equal(txProgress({ kind: 'in', block: 0 }, 500), null);
});

test('recent list paging', () => {
    assert.equal(recentLimit(0), 100);
    assert.equal(shownAfterRead(100, 37), 37);
    assert.equal(moreShown(37), 137);
    assert.equal(recentLimit(137), 137);
    assert.equal(shownAfterRead(137, 0), 137);
    assert.equal(shownAfterRead(137, 500), 137);
    assert.equal(moreShown(99950), 100000);
    assert.equal(shortTxHash('0123456789abcdef'), '0x01234567…abcdef');
    assert.equal(signedAmount({ kind: 'out', amount: 2 }, String), '\u22122 VRNK');
    assert.equal(signedAmount({ kind: 'mined', amount: 2 }, String), '+2 VRNK');
});
