import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statusFromRecord, nodeReadyForActions, statusDisplay } from '../../src/lib/status.js';

const full = (over) => ({
    height: 100, localHeight: 100, networkHeight: 100, blocksLeft: 0, synced: true, peerTips: 2,
    bestPeer: '', syncPercentX100: 10000, syncText: 'synced', hash: '', target: '', version: '',
    ...over,
});

test('node status from a status record', () => {
    const cases = [
        ['synced record', full({}),
            { height: 100, networkHeight: 100, blocksLeft: 0, synced: true, statusReliable: true }],
        ['no peer tips although synced', full({ peerTips: 0 }),
            { height: 100, networkHeight: 100, blocksLeft: 0, synced: false, statusReliable: false }],
        ['no synced member, nothing left, a peer tip', { localHeight: 7, blocksLeft: 0, peerTips: 1 },
            { height: 7, networkHeight: 7, blocksLeft: 0, synced: true, statusReliable: true }],
        ['synced false wins over blocks left 0', full({ synced: false }),
            { height: 100, networkHeight: 100, blocksLeft: 0, synced: false, statusReliable: true }],
        ['without localHeight the height is used', { height: 50, networkHeight: 80, peerTips: 1 },
            { height: 50, networkHeight: 80, blocksLeft: 30, synced: false, statusReliable: true }],
        ['network below local shows local', full({ localHeight: 120, networkHeight: 90 }),
            { height: 120, networkHeight: 120, blocksLeft: 0, synced: true, statusReliable: true }],
        ['missing network height', { localHeight: 40, peerTips: 3 },
            { height: 40, networkHeight: 40, blocksLeft: 0, synced: true, statusReliable: true }],
        ['text numbers count as 0', { localHeight: '40', networkHeight: '90', peerTips: '2' },
            { height: 0, networkHeight: 0, blocksLeft: 0, synced: false, statusReliable: false }],
        ['empty record', {},
            { height: 0, networkHeight: 0, blocksLeft: 0, synced: false, statusReliable: false }],
        ['not a record', null,
            { height: 0, networkHeight: 0, blocksLeft: 0, synced: false, statusReliable: false }],
    ];
    for (const [why, record, want] of cases) assert.deepEqual(statusFromRecord(record), want, why);
});

test('readiness needs running, reliable, synced and nothing left', () => {
    const ok = { running: true, statusReliable: true, synced: true, blocksLeft: 0 };
    const cases = [
        [ok, true],
        [{ ...ok, running: false }, false],
        [{ ...ok, statusReliable: false }, false],
        [{ ...ok, synced: false }, false],
        [{ ...ok, blocksLeft: 1 }, false],
        [{ ...ok, blocksLeft: undefined }, true],
        [null, false],
    ];
    for (const [node, want] of cases) assert.equal(nodeReadyForActions(node), want);
});

test('status display values', () => {
    const cases = [
        [{ height: 100, networkHeight: 100, blocksLeft: 0, statusReliable: true },
            { left: 0, caughtUp: true, dot: 'ok', progressText: '100%', syncWord: 'Synced' }],
        [{ height: 50, networkHeight: 200, blocksLeft: 0, statusReliable: true },
            { left: 150, caughtUp: false, progressText: '25.0%', syncWord: 'Syncing' }],
        [{ height: 50, networkHeight: 200, blocksLeft: 7, statusReliable: true },
            { left: 7, syncWord: 'Syncing' }],
        [{ height: 19999, networkHeight: 20000, blocksLeft: 1, statusReliable: true },
            { progressText: '100%' }],   // 99.995 rounds up to the whole
        [{ height: 19998, networkHeight: 20000, blocksLeft: 2, statusReliable: true },
            { progressText: '100.0%' }], // 99.99 keeps one decimal
        [{ height: 0, networkHeight: 0, blocksLeft: 0, statusReliable: true },
            { caughtUp: false, progressText: '0.0%', syncWord: 'Syncing' }],
        [{ height: 30, networkHeight: 10, statusReliable: false },
            { network: 30, waiting: true, dot: 'waiting', syncWord: 'Waiting for connection' }],
    ];
    for (const [node, want] of cases) {
        const got = statusDisplay(node);
        for (const [k, v] of Object.entries(want)) assert.equal(got[k], v, `${k} of ${JSON.stringify(node)}`);
    }
});
