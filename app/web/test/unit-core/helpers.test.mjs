import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    errorText, friendlyNodeError, shortHex, formatAmount, hex64, accentTextFor,
} from '../../src/lib/helpers.js';
import { translate } from '../../src/lib/i18n.js';

test('errorText turns any failure value into text', () => {
    const cases = [
        ['plain text', 'plain text'],
        [{ message: 'from record' }, 'from record'],
        [new Error('from error'), 'from error'],
        [42, '42'],
        [null, 'null'],
        [undefined, 'undefined'],
        [{ other: 1 }, '[object Object]'],
    ];
    for (const [value, want] of cases) assert.equal(errorText(value), want);
});

test('friendlyNodeError applies the first matching rule', () => {
    const prev = 'A previous message or transfer is still waiting to be included in a block. ' +
        'Wait for the next block, then send again.';
    const fee = 'Not enough balance to pay this fee. Lower the fee or wait until coins/rewards ' +
        'get confirmations.';
    const amount = 'Not enough balance for this operation. Lower the amount or fee, or wait ' +
        'until coins/rewards get confirmations.';
    const cases = [
        ['Wrong wallet password', 'Wrong wallet password. Try again.'],
        ['please ENTER THE WALLET PASSWORD', 'Wrong wallet password. Try again.'],
        // rule 1 wins over rule 5
        ['wrong wallet password; insufficient funds', 'Wrong wallet password. Try again.'],
        ['previous message is not yet included in a block', prev],
        ['previous message pending', 'previous message pending'],
        ['Invalid fee: -1', 'Invalid fee amount'],
        ['invalid fee and insufficient funds', 'Invalid fee amount'],
        ['Insufficient funds for fee', fee],
        ['not enough confirmed balance to pay this fee', fee],
        ['insufficient balance to cover the fee', fee],
        ['Insufficient funds', amount],
        ['insufficient balance', amount],
        ['Not enough confirmed balance', amount],
        ['node not running', 'node not running'],
        [{ message: 'Invalid fee' }, 'Invalid fee amount'],
    ];
    for (const [value, want] of cases) assert.equal(friendlyNodeError(value), want, String(value));
});

test('friendlyNodeError passes the result through the translation', () => {
    const ru = (s) => translate(s, 'ru');
    assert.equal(friendlyNodeError('wrong wallet password', ru),
        translate('Wrong wallet password. Try again.', 'ru'));
    assert.notEqual(friendlyNodeError('wrong wallet password', ru),
        'Wrong wallet password. Try again.');
    assert.equal(friendlyNodeError('some <b>node</b> text', ru), 'some <b>node</b> text');
});

test('shortHex, formatAmount and hex64', () => {
    const addr = 'a'.repeat(20) + '0123456789abcdef' + 'f'.repeat(28);
    assert.equal(shortHex(''), '');
    assert.equal(shortHex(null), '');
    assert.equal(shortHex(addr), 'aaaaaa…ffffff');
    assert.equal(shortHex('abc'), 'abc…abc');
    const amounts = [
        [0, '0'], [1234567.5, '1,234,567.5'], [0.123456, '0.1235'], [240, '240'],
        [-3.1, '-3.1'], [NaN, '0'], ['12.5', '12.5'],
    ];
    for (const [n, want] of amounts) assert.equal(formatAmount(n), want);
    assert.ok(hex64('0123456789abcdefABCDEF'.padEnd(64, '0')));
    assert.ok(!hex64('0'.repeat(63)));
    assert.ok(!hex64('0'.repeat(65)));
    assert.ok(!hex64('g'.repeat(64)));
    assert.ok(!hex64('0x' + '0'.repeat(62)));
});

test('accent text colour follows the accent luminance', () => {
    const cases = [
        ['#FFFFFF', '#14110A'],
        ['#00A8FF', '#FBFAF7'],
        ['#000000', '#FBFAF7'],
        ['ffff00', '#14110A'],
        ['#fff', '#FBFAF7'], // fewer than six characters: not read
        ['#FFFFFF80', '#14110A'],
        ['#zzzzzz', '#FBFAF7'],
    ];
    for (const [accent, want] of cases) assert.equal(accentTextFor(accent), want, accent);
});
