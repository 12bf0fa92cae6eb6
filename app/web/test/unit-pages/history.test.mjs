import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseWalletOp, confirmingBar, limitFromInput, stepLimit } from '../../src/lib/settings/history.js';

const TO = 'c'.repeat(64);

test('parseWalletOp titles, details and identifiers', () => {
    const cases = [
        {
            text: '[2026-03-01 10:00:00 UTC] TX OUT amount=5 fee=0.1 to=' + TO + ' tx=ab12 [h=40] (3/7)',
            tab: 'confirming',
            title: 'Sent 5 VRNK → cccccc…cccccc',
            id: 'op_confirming_0_ab12',
            conf: [3, 7],
            details: ['type: transfer (outgoing)', 'block: 40', 'confirmations: 3/7', 'amount: 5 VRNK',
                'fee: 0.1 VRNK', 'to: ' + TO, 'tx: ab12', 'time: 2026-03-01 10:00:00 UTC']
        },
        {
            text: 'TX OUT to=' + TO,
            title: 'Sent ? VRNK → cccccc…cccccc',
            id: 'op_pending_0_0'
        },
        {
            text: 'TX IN amount=2 from=dd',
            title: 'Received 2 VRNK ← dd…dd'
        },
        {
            text: 'COINBASE reward=240 fees=0.5 [h=9]',
            title: 'Mining reward 240 VRNK',
            id: 'op_pending_0_9',
            details: ['type: coinbase (mining reward)', 'block: 9', 'reward: 240 VRNK', 'fees: 0.5 VRNK']
        },
        {
            text: 'chan=news mem_h=77 text=hello amount=lots',
            title: 'Channel message → #news',
            id: 'op_pending_0_77',
            details: ['type: channel message', 'status: in mempool (received at height 77)',
                'amount: lots VRNK', 'channel: news', 'text: hello amount=lots']
        },
        {
            text: "PUB chan='my chan' text=line one\n  line two  ",
            title: 'Channel message → #my chan',
            details: ['type: channel message', 'channel: my chan', 'text: line one\n  line two']
        },
        {
            text: 'PUB xfee=9 fee=1',
            details: ['type: channel message', 'fee: 1 VRNK']
        },
        { text: '   ', title: 'Operation' },
        { text: 'x'.repeat(70) + '\nmore', title: 'x'.repeat(60) }
    ];
    for (const c of cases) {
        const op = parseWalletOp(c.text, 0, c.tab || 'pending');
        if (c.title) assert.equal(op.title, c.title, c.text);
        if (c.id) assert.equal(op.id, c.id, c.text);
        if (c.details) assert.deepEqual(op.details, c.details, c.text);
        if (c.conf) assert.deepEqual([op.confNow, op.confNeed], c.conf);
        else if (c.tab !== 'confirming') assert.equal(op.confNow, undefined);
    }
    assert.notEqual(parseWalletOp('TX IN', 3, 'pending').id, parseWalletOp('TX IN', 3, 'confirmed').id);
    const ru = parseWalletOp('COINBASE [h=1]', 0, 'confirmed', (s) => '<' + s + '>');
    assert.equal(ru.title, '<Mining reward>');
    assert.deepEqual(ru.details, ['<type: coinbase (mining reward)>', '<block:> 1']);
});

test('confirming bar and limit stepper', () => {
    assert.deepEqual(confirmingBar({}), { label: '…', fill: 0.4 });
    assert.deepEqual(confirmingBar({ confNow: 3, confNeed: 6 }), { label: '3/6', fill: 0.5 });
    const cases = [['0', 1], ['', 1], ['5000', 5000], ['9999', 5000], ['4a2', 42], ['20', 20]];
    for (const [text, want] of cases) assert.equal(limitFromInput(text), want, text);
    assert.equal(stepLimit(5000, 1), 5000);
    assert.equal(stepLimit(1, -1), 1);
    assert.equal(stepLimit(20, 1), 21);
});
