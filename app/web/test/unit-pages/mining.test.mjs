import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    threadsFromInput, hashrateText, parseFoundBlock, miningAfterLine, shownUnlock, poolArgs,
    lockedText, DEFAULT_POOL
} from '../../src/lib/mining/mining.js';

const HASH = '00000000ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef01';

test('thread field', () => {
    const cases = [['300', 256], ['', 1], ['0', 1], ['2', 2], ['12a', 12], ['-5', 5], ['256', 256], ['abc', 1]];
    for (const [text, want] of cases) assert.equal(threadsFromInput(text), want, text);
});

test('hashrate units', () => {
    const cases = [
        [0, '0 H/s'], [-1, '0 H/s'], [NaN, '0 H/s'], [Infinity, '0 H/s'], ['x', '0 H/s'],
        [999.4, '999 H/s'], [999.6, '1000 H/s'], [1000, '1.00 KH/s'], [15320, '15.32 KH/s'],
        [1e6, '1.00 MH/s'], [2.5e9, '2.50 GH/s']
    ];
    for (const [v, want] of cases) assert.equal(hashrateText(v), want, String(v));
});

test('found-block lines', () => {
    const cases = [
        ['Found block #512: ' + HASH, { height: 512, hash: HASH.toLowerCase() }],
        ['[miner] Found block#7:abcdef0123456789', { height: 7, hash: 'abcdef0123456789' }],
        ['Mined and broadcasted block #512 ' + HASH, { height: 512, hash: HASH.toLowerCase() }],
        ['Mined and broadcasted block #512: ' + HASH, null],
        ['Found block #5: abcdef', null],
        ['found block #5: ' + HASH, null],
        ['height 5', null]
    ];
    for (const [line, want] of cases) assert.deepEqual(parseFoundBlock(line), want, line);
});

test('one found block announced twice counts once', () => {
    let m = { mode: 'pool', status: 'stopped', msg: '', lastBlock: null, foundCount: 0, lockedRewards: 0,
        rewardUnlockLeft: null };
    const opts = { nodeHeight: 500, balance: null, at: () => 'now' };
    const lines = [
        'Found block #500: ' + HASH,
        'Mined and broadcasted block #500 ' + HASH.toLowerCase(),
        'unrelated',
        'Found block #501: ' + 'f'.repeat(64)
    ];
    const counts = [];
    for (const line of lines) {
        const next = miningAfterLine(m, line, opts);
        if (next) m = next;
        counts.push(m.foundCount);
    }
    assert.deepEqual(counts, [1, 1, 1, 2]);
    assert.equal(m.mode, 'solo');
    assert.equal(m.status, 'running');
    assert.equal(m.lastBlock.height, 501);
    assert.equal(m.lastBlock.at, 'now');
    assert.equal(m.rewardUnlockLeft, 100);
    assert.equal(m.lockedRewards, 240);
    const withBalance = miningAfterLine({ ...m, lastBlock: null }, 'Found block #400: ' + HASH,
        { nodeHeight: 460, balance: { locked: 720 }, at: () => '' });
    assert.equal(withBalance.rewardUnlockLeft, 40);
    assert.equal(withBalance.lockedRewards, 720);
});

test('shown unlock and pool arguments', () => {
    assert.equal(shownUnlock({ rewardUnlockLeft: 7, lastBlock: { height: 1 } }, 5), 7);
    assert.equal(shownUnlock({ rewardUnlockLeft: null, lastBlock: { height: 500 } }, 520), 80);
    assert.equal(shownUnlock({ rewardUnlockLeft: null, lastBlock: { height: 500 } }, 700), 0);
    assert.equal(shownUnlock({ rewardUnlockLeft: null, lastBlock: null }, 700), null);
    assert.deepEqual(poolArgs('  ', '', 'AB', 2), { host: DEFAULT_POOL, account: 'AB', threads: 2 });
    assert.deepEqual(poolArgs(' h:1 ', ' 0Xcd ', 'AB', 3), { host: 'h:1', account: 'cd', threads: 3 });
    assert.equal(lockedText(240, 'en-US'), '240 VRNK');
    assert.equal(lockedText(0.123456789, 'en-US'), '0.12345679 VRNK');
    assert.equal(lockedText(NaN, 'en-US'), '0 VRNK');
});
