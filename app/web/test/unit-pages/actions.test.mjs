import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fakeStore, fail, ME, OTHER } from './fake-store.mjs';

const row = (h, from, text) => ({ h, from, time: '2026-03-01 10:00:00 UTC', text });

test('a post writes the encoded text and shows as pending until its row arrives', async () => {
    let rows = [row(40, ME, 'a   b  c')];
    const f = fakeStore({
        replies: {
            node_write_channel: 'queued',
            node_read_channel: () => ({ tip: 120, rows })
        }
    });
    f.ready({ channels: [{ id: 'fixture', name: 'fixture', owner: 'free', pinned: false, unread: 0,
        lastText: '', lastTs: 0, lastAuthor: '' }], activeChannel: 'fixture' });
    const { store } = f;

    assert.equal(await store.sendChannelMsg('a\n\nb\nc', '', ''), false);
    assert.equal(store.get().sendError, 'Enter the wallet password.');
    assert.equal(await store.sendChannelMsg(' \n\n ', '0', 'pw'), false);
    assert.equal(f.named('node_write_channel').length, 0, 'refusals never reach the node');

    assert.equal(await store.sendChannelMsg('a\n\nb\nc', '0.5', 'Secret1'), true);
    assert.deepEqual(f.named('node_write_channel')[0].args,
        { name: 'fixture', text: 'a   b  c', fee: '0.5', password: 'Secret1' });
    const pending = store.get().pendingMsgs.fixture;
    assert.equal(pending.length, 1);
    assert.equal(pending[0].text, 'a\n\nb\nc');
    assert.equal(pending[0].postedHeight, 100);
    assert.equal(store.get().channels[0].owner, ME, 'a free channel is ours at once');
    assert.equal(store.get().modal.type, 'messageQueued');
    assert.equal(store.get().modal.props.result, 'queued');

    // The same words at height 40 are an older message: the pending copy stays.
    await store.openChannel('fixture');
    assert.deepEqual(f.named('node_read_channel').at(-1).args, { name: 'fixture', n: 100 });
    assert.equal(store.get().pendingMsgs.fixture.length, 1);
    assert.equal(store.get().channelMsgs.fixture.length, 2);
    assert.equal(store.get().node.height, 120, 'a higher tip raises the local height');
    assert.equal(store.get().channelSeen.fixture, 40);

    rows = [row(40, ME, 'a   b  c'), row(101, ME, 'a   b  c')];
    await store.openChannel('fixture');
    assert.equal(store.get().pendingMsgs.fixture.length, 0);
    assert.deepEqual(store.get().channelMsgs.fixture.map((m) => m.block), [40, 101]);
    assert.equal(store.savedState.pending_1.fixture.length, 0);
});

test('posting the same text twice and one arriving keeps the other pending', async () => {
    let rows = [];
    const f = fakeStore({ replies: { node_write_channel: '', node_read_channel: () => ({ tip: 0, rows }) } });
    f.ready({ activeChannel: 'c', channels: [{ id: 'c', name: 'c', owner: ME, unread: 0 }] });
    await f.store.sendChannelMsg('same', '', 'pw');
    await f.store.sendChannelMsg('same', '', 'pw');
    rows = [row(101, ME, 'same')];
    await f.store.openChannel('c');
    assert.equal(f.store.get().pendingMsgs.c.length, 1);
    assert.equal(f.store.get().channelMsgs.c.filter((m) => m.pending).length, 1);
});

test('a refused post shows the friendly text and keeps nothing pending', async () => {
    const f = fakeStore({ replies: { node_write_channel: fail('Error: wrong wallet password') } });
    f.ready({ activeChannel: 'c', channels: [{ id: 'c', name: 'c', owner: 'free', unread: 0 }] });
    assert.equal(await f.store.sendChannelMsg('hi', '0', 'bad'), false);
    assert.equal(f.store.get().sendError, 'Wrong wallet password. Try again.');
    assert.equal(f.store.get().sendingMsg, false);
    assert.equal(f.store.get().pendingMsgs.c, undefined);
    assert.equal(f.toasts.at(-1).text, 'Wrong wallet password. Try again.');
});

test('list refresh counts unread and keeps a removal made meanwhile', async () => {
    let removeDuring = null;
    const reads = {
        seen: { tip: 10, rows: [row(3, OTHER, 'x'), row(5, OTHER, 'y'), row(6, ME, 'mine')] },
        fresh: { tip: 10, rows: [row(7, OTHER, 'z')] },
        gone: { tip: 10, rows: [row(2, OTHER, 'q')] }
    };
    const f = fakeStore({
        replies: {
            node_my_channels: [{ name: 'mine', activity: '', last_text: 'p' }],
            node_read_channel: (args) => {
                if (args.name === 'fresh' && removeDuring) removeDuring();
                return reads[args.name] || { tip: 0, rows: [] };
            }
        }
    });
    const entry = (id) => ({ id, name: id, owner: 'free', pinned: false, unread: 0, lastText: '', lastTs: 0, lastAuthor: '' });
    f.ready({ channels: [entry('seen'), entry('fresh'), entry('gone')], channelSeen: { seen: 3, gone: 1 } });
    removeDuring = () => f.store.removeChannel('gone');
    await f.store.loadChannels();
    const s = f.store.get();
    assert.deepEqual(s.channels.map((c) => c.id), ['seen', 'fresh', 'mine']);
    assert.equal(s.channels[0].unread, 1);
    assert.equal(s.channels[0].owner, OTHER);
    assert.equal(s.channels[1].unread, 0, 'never seen: nothing unread');
    assert.equal(s.channelSeen.fresh, 7);
    assert.equal(s.channelSeen.seen, 3);
    assert.equal(s.channelSeen.gone, undefined);
    assert.equal(s.channels[2].owner, ME);
    assert.deepEqual(f.named('node_read_channel').map((c) => c.args.name), ['seen', 'fresh', 'mine']);
});

test('log-out failures are reported and the page stays', async () => {
    const cases = [
        ['node_stop fails', { node_stop: fail('stop failed') }, 'stop failed', true, 0],
        ['wallet_wipe_main fails', { node_stop: 'ok', wallet_wipe_main: fail('wipe failed') }, 'wipe failed', false, 1]
    ];
    for (const [name, replies, text, running, wipes] of cases) {
        const f = fakeStore({ replies });
        f.ready({ page: 'settings', channels: [{ id: 'c', name: 'c' }] });
        assert.equal(await f.store.logout(), text, name);
        await f.runTimers(600);
        const s = f.store.get();
        assert.equal(s.phase, 'app', name);
        assert.equal(s.page, 'settings');
        assert.equal(s.loggingOut, false);
        assert.equal(s.node.running, running, name);
        assert.equal(s.channels.length, 1);
        assert.equal(f.named('wallet_wipe_main').length, wipes);
        assert.ok(!f.toasts.some((t) => t.text.startsWith('Wallet removed')), name);
        assert.equal(f.toasts.at(-1).text, text);
    }

    const f = fakeStore({ replies: { node_stop: 'ok', wallet_wipe_main: 'ok' } });
    f.ready({ page: 'settings', channels: [{ id: 'c', name: 'c' }] });
    f.store.plain.cfg.exe = '/opt/varnok';
    f.store.saveState({ channels_1: [1], pending_1: {}, seen_1: {} });
    f.store.saveLang('ru');
    const done = f.store.logout();
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(f.named('wallet_wipe_main')[0].args, { exe: '/opt/varnok' });
    assert.equal(f.store.get().phase, 'app', 'the wipe settles first');
    assert.equal(f.store.get().loggingOut, true);
    await f.runTimers(600);
    assert.equal(await done, undefined);
    const s = f.store.get();
    assert.equal(s.phase, 'onboard');
    assert.equal(s.onb.step, 'node');
    assert.equal(s.channels.length, 0);
    assert.equal(s.wallet.address, '');
    assert.equal(f.store.savedState.channels_1, undefined);
    assert.equal(f.toasts.at(-1).text, 'Wallet removed. Start the node to create or restore a wallet.');
});

test('node mode change', async () => {
    const f = fakeStore({ replies: { mining_stop: '', node_stop: '', node_start: 'unlock' } });
    f.ready({ nodeMode: 'advanced', mining: { ...fakeStore().store.get().mining, status: 'running', mode: 'solo' } });
    await f.store.changeNodeMode('advanced');
    assert.equal(f.toasts.at(-1).text, 'Node mode is already selected.');
    assert.equal(f.calls.filter((c) => c.cmd !== 'gui_write').length, 0);
    await f.store.changeNodeMode('bogus');
    await f.store.changeNodeMode('lite');
    assert.deepEqual(f.calls.map((c) => c.cmd).filter((c) => c !== 'gui_write'), ['mining_stop', 'node_stop', 'node_start']);
    assert.equal(f.named('node_start')[0].args.port, '');
    assert.equal(f.named('node_start')[0].args.mode, 'lite');
    assert.equal(f.store.get().onb.step, 'unlock');
    assert.equal(f.store.savedState.nodeMode, 'lite');

    const g = fakeStore({ replies: { node_stop: fail('x') } });
    g.ready({ nodeMode: 'lite' });
    await g.store.changeNodeMode('advanced');
    assert.equal(g.store.get().phase, 'onboard');
    assert.equal(g.store.get().onb.step, 'node');
    assert.equal(g.toasts.at(-1).text, 'Node mode changed. Start the node again to apply it.');
});

test('seed reveal', async () => {
    const f = fakeStore({ replies: { node_seed: fail('ERROR: wrong wallet password') } });
    f.ready();
    assert.equal(await f.store.revealSeed('bad'), 'Wrong wallet password. Try again.');
    const g = fakeStore({ replies: { node_seed: 'w1 w2 w3' } });
    g.ready();
    assert.equal(await g.store.revealSeed('Good1234'), undefined);
    assert.deepEqual(g.named('node_seed')[0].args, { password: 'Good1234' });
    assert.equal(g.store.get().wallet.seed, 'w1 w2 w3');
    assert.equal(g.store.get().modal.type, 'seedShow');
    g.store.closeModal();
    assert.equal(g.store.get().wallet.seed, '');
});

test('coin transfer arguments and the local balance move', async () => {
    const f = fakeStore({ replies: { node_send_coins: 'ok', node_balance: fail('not now') } });
    f.ready({ wallet: { unlocked: true, address: ME, seed: '', balance: { available: 10, pending: 0, locked: 0, total: 10 } } });
    const to = '0X' + 'AB'.repeat(32);
    assert.equal(f.store.validateCoinTransfer(to, '5', '6'), 'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.');
    assert.deepEqual(await f.store.sendCoins(to, '5', '0', ''), { error: 'Enter the wallet password.' });
    assert.deepEqual(await f.store.sendCoins(' ' + to + ' ', ' 5,5 ', '', 'pw'), { hash: '' });
    assert.deepEqual(f.named('node_send_coins')[0].args, { to: 'AB'.repeat(32), amount: '5.5', fee: '0', password: 'pw' });
    const b = f.store.get().wallet.balance;
    assert.deepEqual([b.available, b.pending], [4.5, 5.5], 'the amount moves to pending at once');
    assert.equal(f.named('node_balance').length, 1);

    const g = fakeStore({ replies: { node_send_coins: fail('insufficient funds') } });
    g.ready();
    assert.deepEqual(await g.store.sendCoins('ab'.repeat(32), '1', '0', 'pw'),
        { error: 'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.' });
});

test('recent transactions: 37 shown, then 137 asked', async () => {
    const rows = Array.from({ length: 37 }, (_, i) => ({ dir: 'IN', height: i + 1, time: '', tx: 'ab' + i, amount: '1', fee: '0' }));
    const f = fakeStore({ replies: { node_tx_recent: () => rows } });
    f.ready();
    await f.store.refreshTxs();
    assert.equal(f.store.get().txShown, 37);
    await f.store.moreTxs();
    assert.deepEqual(f.named('node_tx_recent').map((c) => c.args), [{ address: ME, limit: 100 }, { address: ME, limit: 137 }]);
    assert.equal(f.store.get().txShown, 37);

    const g = fakeStore({ replies: { node_tx_recent: fail('') } });
    g.ready();
    await g.store.refreshTxs();
    assert.equal(g.store.get().txError, 'Failed to load transactions.');
    g.store.patch({ node: { ...g.store.get().node, running: false } });
    await g.store.refreshTxs();
    assert.equal(g.store.get().txError, 'Start the node and unlock the wallet first.');
});

test('find by hash', async () => {
    const f = fakeStore({ replies: { node_tx_find: { tx: 'cd'.repeat(32), block: 5, time: '', kind: 'transfer', from: 'aa', to: 'bb', amount: '1', fee: '0' } } });
    f.ready();
    assert.deepEqual(await f.store.findTx('xyz'), { error: 'Invalid hash format. Expected 64 hex characters.' });
    const r = await f.store.findTx(' 0x' + 'CD'.repeat(32));
    assert.deepEqual(f.named('node_tx_find')[0].args, { hash: 'CD'.repeat(32) });
    assert.equal(r.tx.hash, 'cd'.repeat(32));
    const g = fakeStore({ replies: { node_tx_find: fail('') } });
    g.ready();
    assert.deepEqual(await g.store.findTx('cd'.repeat(32)), { error: 'Transaction not found.' });
});

test('mining start, stop, hashrate and found lines', async () => {
    let clockReads = 0;
    const f = fakeStore({
        now: () => { clockReads += 1; return 1_000_000; },
        replies: {
            mining_start: 'started', mining_start_solo: '', mining_stop: '',
            mining_solo_hashrate: { status: 'running', hps: 1500, threads: 1, uptime: 0 },
            node_status: {}, node_balance: { available: 0, pending: 0, locked: 0, total: 0 }
        }
    });
    f.ready({ nodeMode: 'lite' });
    await f.store.startMining();
    assert.equal(f.toasts.at(-1).text.startsWith('Mining is available only in Advanced node mode.'), true);
    f.store.patch({ nodeMode: 'advanced' });
    f.store.setMining({ pool: '  ', payout: '0x' + 'cd'.repeat(32), threads: 300 });
    assert.deepEqual(f.store.savedState.mining, { mode: 'pool', pool: '  ', payout: '0x' + 'cd'.repeat(32), threads: 300 });
    await f.store.startMining();
    assert.deepEqual(f.named('mining_start')[0].args, { host: 'pool.varnok.org:4444', account: 'cd'.repeat(32), threads: 256 });
    assert.equal(f.store.get().mining.status, 'running');
    await f.store.stopMining();
    assert.equal(f.store.get().mining.msg, 'Mining is not running.');
    f.store.setMining({ mode: 'solo', threads: 1 });
    await f.store.startMining();
    assert.deepEqual(f.named('mining_start_solo')[0].args, { threads: 1 });
    await f.store.showMiningHashrate();
    assert.equal(f.store.get().mining.hashrate.hps, 1500);
    assert.ok(f.store.get().mining.hashrate.at !== '');
    const hash = 'ab'.repeat(32);
    // Lines come by the thousand a second: one that announces no block reads no clock.
    const reads = clockReads;
    for (const line of ['flood 1', '[miner] 1.5 KH/s', 'Found block #5: abc']) f.store.handleNodeLine(line);
    assert.equal(clockReads, reads);
    assert.equal(f.store.get().mining.foundCount, 0);
    f.store.handleNodeLine('[miner] Found block #100: ' + hash);
    f.store.handleNodeLine('Mined and broadcasted block #100 ' + hash);
    assert.equal(f.store.get().mining.foundCount, 1);
    assert.equal(f.store.get().mining.rewardUnlockLeft, 100);
    assert.equal(f.store.get().mining.lastBlock.at, new Date(1_000_000).toLocaleString());
    assert.equal(f.toasts.filter((t) => t.text === 'Solo block found! #100').length, 1);
});

test('operations history asks the node with the tab and limit', async () => {
    const f = fakeStore({ replies: { node_wallet_ops: ['TX IN amount=1 (2/7)', 'COINBASE reward=240'] } });
    f.ready();
    f.store.setHistoryLimit(9000);
    f.store.setHistoryTab('confirmed');
    await new Promise((r) => setImmediate(r));
    assert.deepEqual(f.named('node_wallet_ops')[0].args, { tab: 'confirmed', limit: 5000 });
    assert.equal(f.store.get().historyState.items.length, 2);
    assert.equal(f.store.get().historyState.items[0].id, 'op_confirmed_0_0');
    const g = fakeStore({ replies: { node_wallet_ops: fail('boom') } });
    g.ready();
    await g.store.refreshOps();
    assert.equal(g.toasts.at(-1).text, 'Could not load operations: boom');
});

test('channel removal asks first only for an own channel', async () => {
    const f = fakeStore();
    f.ready({ channels: [{ id: 'mine', name: 'mine', owner: ME.toUpperCase() }, { id: 'theirs', name: 'theirs', owner: OTHER }],
        pins: { 'channel:theirs': 1 }, muted: { 'channel:theirs': 'forever' } });
    f.store.requestRemoveChannel('mine');
    assert.equal(f.store.get().modal.type, 'deleteOwnChannelInfo');
    assert.equal(f.store.get().channels.length, 2);
    f.store.requestRemoveChannel('theirs');
    assert.deepEqual(f.store.get().channels.map((c) => c.id), ['mine']);
    assert.deepEqual(f.store.get().pins, {});
    assert.deepEqual(f.store.get().muted, {});
    assert.equal(f.toasts.at(-1).text, 'Deleted from your list #theirs');
});
