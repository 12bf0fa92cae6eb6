import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../src/lib/store.js';
import { encodeBlob, decodeBlob } from '../../src/lib/blob.js';
import { translate } from '../../src/lib/i18n.js';
import { describeError } from '../../src/lib/helpers.js';
import { FakeTimers, FakeShell, flush } from './fakes.js';

const SEED12 = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const ADDR = 'ab'.repeat(32);

const SYNCED = {
    height: 10, localHeight: 10, networkHeight: 10, blocksLeft: 0, synced: true, peerTips: 1,
};
const BALANCE = { available: 5, pending: 0, pendingLeft: 0, locked: 0, lockedLeft: 0, total: 5 };

function setup(handlers = {}, files = {}) {
    const timers = new FakeTimers();
    const shell = new FakeShell({
        gui_read_all: files,
        gui_write: null,
        node_start: 'unlock',
        node_set_active: null,
        node_address: ADDR,
        node_status: SYNCED,
        node_balance: BALANCE,
        wallet_password: 'ready',
        wallet_create: 'create',
        wallet_restore: 'mnemonic',
        wallet_mnemonic: 'ready',
        node_seed: SEED12,
        node_stop: null,
        wallet_wipe_main: null,
        ...handlers,
    });
    shell.clock = timers;
    const store = createStore({ shell, timers });
    return { store, shell, timers };
}

const savedFiles = (settings, chats) => ({
    ...(settings ? { 'settings.dat': encodeBlob(settings) } : {}),
    ...(chats ? { 'chats.dat': encodeBlob(chats) } : {}),
});

// Submits the password and lets the login finish.
async function unlock({ store, timers }) {
    const done = store.submitUnlock('pw');
    await timers.advance(1500);
    await done;
}

// A store past the login with the calls so far forgotten; `prepare` runs between the hydrate
// and the password.
async function loggedIn(handlers = {}, settings, prepare = async () => {}) {
    const ctx = setup(handlers, settings ? savedFiles(settings) : {});
    await ctx.store.hydrate();
    await prepare(ctx.store);
    await unlock(ctx);
    ctx.shell.calls.length = 0;
    return ctx;
}

function lastWrite(shell, name) {
    const writes = shell.callsOf('gui_write').filter((c) => c.args.name === name);
    return writes.length ? decodeBlob(writes[writes.length - 1].args.data) : undefined;
}

describe('start-up phases', () => {
    test('no saved files: initial values, English, mode step after 2400 ms', async () => {
        const { store, timers } = setup();
        store.init();
        await timers.advance(2399);
        assert.equal(store.get().phase, 'splash');
        await timers.advance(1);
        assert.equal(store.get().phase, 'onboard');
        assert.deepEqual(store.get().onb, { step: 'mode', busy: false, error: '' });
        assert.equal(store.get().lang, 'en');
        assert.equal(store.get().nodeMode, 'lite');
        assert.equal(store.plain.nodeModeChosen, false);
    });

    test('a second init does nothing', async () => {
        const { store, shell, timers } = setup();
        store.init();
        store.init();
        await timers.advance(3000);
        assert.equal(shell.callsOf('gui_read_all').length, 1);
    });

    test('saved advanced mode opens the node step; saved Russian shows at once', async () => {
        const { store, timers } = setup({}, savedFiles({ nodeMode: 'advanced', lang: 'ru' }));
        store.init();
        await timers.advance(0);
        assert.equal(store.get().phase, 'splash');
        assert.equal(store.get().lang, 'ru');
        assert.equal(store.t(store.get().splashText), translate('Starting Varnok…', 'ru'));
        await timers.advance(2400);
        assert.equal(store.get().onb.step, 'node');
    });

    test('saved lite mode starts the node behind the splash', async () => {
        const cases = [
            ['unlock', 'onboard', 'unlock'],
            ['choice', 'onboard', 'choose'],
        ];
        for (const [reply, phase, step] of cases) {
            const { store, shell, timers } = setup({ node_start: reply },
                savedFiles({ nodeMode: 'lite', cfg: { exe: '/opt/varnok', port: '', peer: ' p:1 ' } }));
            store.init();
            await timers.advance(2400);
            assert.deepEqual(shell.callsOf('node_start')[0].args, {
                id: 1, exe: '/opt/varnok', cwd: '', port: '', peer: 'p:1', mode: 'lite',
                portForwarding: true,
            });
            assert.equal(store.get().phase, phase, reply);
            assert.equal(store.get().onb.step, step, reply);
        }
    });

    test('saved lite mode with a ready wallet goes to splash2, then app', async () => {
        const { store, timers } = setup({ node_start: 'ready' }, savedFiles({ nodeMode: 'lite' }));
        store.init();
        await timers.advance(2400);
        assert.equal(store.get().phase, 'splash2');
        assert.equal(store.get().splashText, 'Unlocking wallet…');
        await timers.advance(1500);
        assert.equal(store.get().phase, 'app');
    });

    test('a failing saved-lite start leaves the splash for the node step with the error', async () => {
        const { store, timers } = setup({
            node_start: () => { throw 'node program not found'; },
        }, savedFiles({ nodeMode: 'lite' }));
        store.init();
        await timers.advance(2400);
        assert.equal(store.get().phase, 'onboard');
        assert.deepEqual(store.get().onb, { step: 'node', busy: false, error: 'node program not found' });
        assert.equal(store.get().node.running, false);
    });
});

describe('hydrate', () => {
    test('fills the store from the saved keys', async () => {
        const settings = {
            lang: 'ru', nodeMode: 'advanced',
            cfg: { exe: '/x/varnok', port: '', peer: 'h:1', portForwarding: 'yes' },
            wallets2: [{ id: 1, label: 'Мой' }],
            tweaks: { accent: '#FFFFFF', blockSec: 2, privateOn: true },
            mining: { mode: 'other', pool: '', payout: 'p', threads: 0 },
            sidebarMode: 'narrow', sidebarWidth: 0, recents: [{ id: 'a' }], pins: { 'channel:a': true },
            unknownKey: 5,
        };
        const chats = { channels_1: [{ id: 'a', name: 'a' }], seen_1: { a: 3 } };
        const { store } = setup({}, savedFiles(settings, chats));
        await store.hydrate();
        const s = store.get();
        assert.equal(s.lang, 'ru');
        assert.equal(s.nodeMode, 'advanced');
        assert.deepEqual(store.plain.cfg, { exe: '/x/varnok', port: '1111', peer: 'h:1', portForwarding: true });
        assert.deepEqual(s.wallets, [{ id: 1, label: 'Мой' }]);
        assert.deepEqual(s.t, { accent: '#FFFFFF', blockSec: 2, privateOn: false });
        assert.equal(s.mining.mode, 'pool');
        assert.equal(s.mining.payout, 'p');
        assert.equal(s.mining.threads, 2);
        assert.equal(s.mining.pool, store.get().mining.pool);
        assert.equal(s.sidebarMode, 'full');
        assert.equal(s.sidebarWidth, 332);
        assert.deepEqual(s.channels, [{ id: 'a', name: 'a' }]);
        assert.deepEqual(s.channelSeen, { a: 3 });
        assert.deepEqual(s.pendingMsgs, {});
        assert.equal(store.savedState.unknownKey, 5);
    });

    test('damaged, foreign or partial blobs load as empty state', async () => {
        const chats = encodeBlob({ channels_1: [{ id: 'kept' }] });
        const cases = [
            ['settings not Base64', { 'settings.dat': '%%%', 'chats.dat': chats }, ['kept'], 'en'],
            ['only chats', { 'chats.dat': chats }, ['kept'], 'en'],
            ['both garbage', { 'settings.dat': 'AAAA', 'chats.dat': 'zz' }, [], 'en'],
            ['saved lang de ignored', savedFiles({ lang: 'de', nodeMode: 'lite' }), [], 'en'],
            ['lang without mode still applies', savedFiles({ lang: 'ru' }), [], 'ru'],
        ];
        for (const [why, files, channelIds, lang] of cases) {
            const { store } = setup({}, files);
            await store.hydrate();
            assert.deepEqual(store.get().channels.map((c) => c.id), channelIds, why);
            assert.equal(store.get().lang, lang, why);
        }
    });

    test('a failing gui_read_all is a fresh installation', async () => {
        const { store, timers } = setup({ gui_read_all: () => { throw 'disk'; } });
        store.init();
        await timers.advance(2400);
        assert.equal(store.get().onb.step, 'mode');
    });

    test('a key in both blobs takes the chats.dat value', async () => {
        const { store } = setup({}, savedFiles({ x: 'settings' }, { x: 'chats' }));
        await store.loadSavedState();
        assert.equal(store.savedState.x, 'chats');
    });
});

describe('saved state writes', () => {
    test('saves within 120 ms give one write per blob with its whole content', async () => {
        const { store, shell, timers } = setup();
        for (let i = 0; i < 5; i++) {
            if (i > 0) await timers.advance(20);
            store.saveState({ channels_1: [{ id: 'c' + i }] });
        }
        store.saveState({ lang: 'ru' });
        assert.equal(shell.callsOf('gui_write').length, 0);
        await timers.advance(119);
        assert.equal(shell.callsOf('gui_write').length, 0);
        await timers.advance(1);
        const writes = shell.callsOf('gui_write');
        assert.deepEqual(writes.map((w) => w.args.name), ['chats.dat', 'settings.dat']);
        assert.deepEqual(lastWrite(shell, 'chats.dat'), { channels_1: [{ id: 'c4' }] });
        assert.deepEqual(lastWrite(shell, 'settings.dat'), { lang: 'ru' });
    });

    test('removing the last key still writes an empty map', async () => {
        const { store, shell, timers } = setup();
        store.saveState({ seen_1: { a: 1 } });
        await timers.advance(120);
        store.saveState({ seen_1: undefined });
        await timers.advance(120);
        assert.equal(shell.callsOf('gui_write').length, 2);
        assert.deepEqual(lastWrite(shell, 'chats.dat'), {});
    });

    test('a failed write is shown once until a write succeeds again', async () => {
        let fail = true;
        const { store, shell, timers } = setup({
            gui_write: () => { if (fail) throw 'write failed: No space left on device'; return null; },
        });
        store.saveLang('ru');
        await timers.advance(120);
        const want = translate('Could not save settings:', 'ru') + ' write failed: No space left on device';
        assert.deepEqual(store.get().toast, { text: want, kind: 'error' });
        assert.notEqual(want.slice(0, 10), 'Could not ');
        store.setToast(null);
        store.saveState({ channels_1: [] });
        store.saveState({ recents: [] });
        await timers.advance(120);
        assert.equal(shell.callsOf('gui_write').length, 3);
        assert.equal(store.get().toast, null, 'shown only once');
        fail = false;
        store.saveState({ recents: [1] });
        await timers.advance(120);
        fail = true;
        store.saveState({ recents: [2] });
        await timers.advance(120);
        assert.equal(store.get().toast?.text, want, 'a new failure after a success is shown again');
    });
});

describe('toasts, dialogs and navigation', () => {
    test('each toast stays 7000 ms; a newer one is not removed by the older timer', async () => {
        const { store, timers } = setup();
        store.showToast('first');
        assert.deepEqual(store.get().toast, { text: 'first', kind: 'error' });
        await timers.advance(5000);
        store.showToast('second', 'success');
        assert.equal(store.get().toast.text, 'second');
        await timers.advance(2000);
        assert.equal(store.get().toast?.text, 'second');
        await timers.advance(4999);
        assert.equal(store.get().toast?.text, 'second');
        await timers.advance(1);
        assert.equal(store.get().toast, null);
    });

    test('closing a seed dialog clears the seed; other dialogs keep it', () => {
        const cases = [['seedBackup', ''], ['seedShow', ''], ['channelInfo', SEED12]];
        for (const [type, seedAfter] of cases) {
            const { store } = setup();
            store.patch({ wallet: { ...store.get().wallet, seed: SEED12 } });
            store.openModal(type);
            assert.deepEqual(store.get().modal, { type, props: {} });
            store.closeModal();
            assert.equal(store.get().modal, null);
            assert.equal(store.get().wallet.seed, seedAfter, type);
        }
    });

    test('saveLang switches the translation at once and saves the key', async () => {
        const { store, shell, timers } = setup();
        const seen = [];
        const stop = store.tr.subscribe((t) => seen.push(t('Open')));
        store.saveLang('ru');
        store.saveLang('de');
        stop();
        assert.deepEqual(seen, ['Create', 'Создать']);
        await timers.advance(120);
        assert.equal(lastWrite(shell, 'settings.dat').lang, 'ru');
    });

    test('the accent colour and its text colour are set on the document', async () => {
        const props = {};
        const doc = { documentElement: { style: { setProperty: (k, v) => { props[k] = v; } } } };
        const timers = new FakeTimers();
        const shell = new FakeShell({ gui_read_all: savedFiles({ tweaks: { accent: '#ffffff' } }) });
        const store = createStore({ shell, timers, doc });
        await store.hydrate();
        assert.deepEqual(props, { '--accent': '#ffffff', '--accent-text': '#14110A' });
    });
});

describe('node start and onboarding', () => {
    test('choosing Lite sends exactly the lite start and stores port 1111', async () => {
        const { store, shell, timers } = setup({ node_start: 'choice' });
        await store.selectNodeModeFirstRun('lite');
        assert.deepEqual(shell.callsOf('node_start').map((c) => c.args), [{
            id: 1, exe: '', cwd: '', port: '', peer: '', mode: 'lite', portForwarding: true,
        }]);
        assert.equal(store.plain.cfg.port, '1111');
        assert.equal(store.get().onb.step, 'choose');
        assert.equal(store.get().node.running, true);
        await timers.advance(120);
        const saved = lastWrite(shell, 'settings.dat');
        assert.equal(saved.nodeMode, 'lite');
        assert.deepEqual(saved.cfg, { exe: '', port: '1111', peer: '', portForwarding: true });
    });

    test('advanced start arguments', async () => {
        const cases = [
            [[' /x/varnok ', ' 2222 ', ' h:9 ', false, false], { exe: '/x/varnok', port: '2222', peer: 'h:9', portForwarding: false }],
            [['', '', '', false, true], { exe: '', port: '1111', peer: '', portForwarding: true }],
            [['', '   ', '', false, true], { exe: '', port: '', peer: '', portForwarding: true }],
        ];
        for (const [args, want] of cases) {
            const { store, shell } = setup();
            store.patch({ nodeMode: 'advanced' });
            await store.startNode(...args);
            assert.deepEqual(shell.callsOf('node_start')[0].args,
                { id: 1, cwd: '', mode: 'advanced', ...want });
            assert.equal(store.get().onb.step, 'unlock');
        }
    });

    test('choosing Advanced only goes to the node step', async () => {
        const { store, shell } = setup();
        await store.selectNodeModeFirstRun('advanced');
        assert.equal(store.get().onb.step, 'node');
        assert.equal(store.get().nodeMode, 'advanced');
        assert.equal(shell.callsOf('node_start').length, 0);
    });

    test('restore: word counts, replies and failures', async () => {
        const words = (n) => Array.from({ length: n }, (_, i) => 'w' + i).join(' ');
        const cases = [
            [words(11), {}, 'restore', 'Seed phrase must be 12–24 words.', []],
            [words(25), {}, 'restore', 'Seed phrase must be 12–24 words.', []],
            [words(12), { wallet_mnemonic: 'create' }, 'create', '', ['wallet_restore', 'wallet_mnemonic']],
            [words(24), { wallet_mnemonic: 'choice' }, 'restore', 'Unexpected node response.', ['wallet_restore', 'wallet_mnemonic']],
            [words(13), { wallet_restore: () => { throw 'node is not running'; } }, 'restore', 'node is not running', ['wallet_restore']],
            [words(12), { wallet_mnemonic: () => { throw 'bad <b>phrase</b>'; } }, 'restore', 'bad <b>phrase</b>', ['wallet_restore', 'wallet_mnemonic']],
        ];
        for (const [phrase, handlers, step, error, sent] of cases) {
            const { store, shell } = setup(handlers);
            store.onbGoto('restore');
            await store.submitRestore('  ' + phrase + '  ');
            assert.deepEqual(store.get().onb, { step, busy: false, error }, phrase);
            assert.deepEqual(shell.commands(), sent);
            if (sent.includes('wallet_mnemonic')) {
                assert.deepEqual(shell.callsOf('wallet_mnemonic')[0].args, { words: phrase });
            }
        }
    });

    test('restore asking for a password: no wallet_create and no seed dialog', async () => {
        const { store, shell, timers } = setup({ wallet_mnemonic: 'create' });
        await store.submitRestore(SEED12);
        const done = store.submitCreate('Password1', 'Password1');
        await timers.advance(1500);
        await done;
        assert.deepEqual(shell.commands().slice(0, 3), ['wallet_restore', 'wallet_mnemonic', 'wallet_password']);
        assert.equal(shell.callsOf('wallet_create').length, 0);
        assert.equal(shell.callsOf('node_seed').length, 0);
        assert.equal(store.get().modal, null);
        assert.equal(store.get().phase, 'app');
        assert.equal(store.get().splashText, 'Creating wallet…');
    });

    test('a refused phrase: the retry sends only the phrase; Back then Create starts the node again', async () => {
        const refuse = () => { throw 'Invalid seed phrase. Check the words and try again.'; };
        const cases = [
            // [second attempt, commands after the node's first start]
            ['restore', ['wallet_restore', 'wallet_mnemonic', 'wallet_mnemonic']],
            ['create', ['wallet_restore', 'wallet_mnemonic', 'node_start', 'wallet_create', 'wallet_password']],
        ];
        for (const [second, want] of cases) {
            const mnemonic = [refuse, () => 'create'];
            const { store, shell, timers } = setup({ node_start: 'choice', wallet_mnemonic: () => mnemonic.shift()() });
            await store.startNode('', '', '', true);
            await store.submitRestore(SEED12);
            assert.equal(store.get().onb.error, 'Invalid seed phrase. Check the words and try again.');
            if (second === 'restore') {
                await store.submitRestore(SEED12);
                assert.equal(store.get().onb.step, 'create', second);
            } else {
                store.onbGoto('choose');
                const done = store.submitCreate('Password1', 'Password1');
                await timers.advance(1500);
                await done;
            }
            const sent = shell.commands().filter((c) => c !== 'gui_write');
            assert.deepEqual(sent.slice(1, 1 + want.length), want, second);
        }
    });

    test('create: validation, replies and the retry without wallet_create', async () => {
        const cases = [
            ['abcdefgh', 'abcdefgh', 'Use at least 8 characters and one uppercase letter.', []],
            ['Abcdefgh', 'Abcdefgx', 'Passwords do not match.', []],
            ['Abcdefgh', 'Abcdefgh ', 'Passwords do not match.', []],
        ];
        for (const [pw, repeat, error, sent] of cases) {
            const { store, shell } = setup();
            await store.submitCreate(pw, repeat);
            assert.equal(store.get().onb.error, error);
            assert.deepEqual(shell.commands(), sent);
        }
        let replies = [() => { throw 'password refused'; }, () => 'choice'];
        const { store, shell } = setup({ wallet_password: () => replies.shift()() });
        await store.submitCreate('Abcdefgh', 'Abcdefgh');
        assert.deepEqual(store.get().onb, { step: 'create', busy: false, error: 'password refused' });
        await store.submitCreate('Abcdefgh', 'Abcdefgh');
        assert.equal(store.get().onb.error, 'The node did not accept the password.');
        assert.deepEqual(shell.commands(), ['wallet_create', 'wallet_password', 'wallet_password']);
        assert.deepEqual(shell.callsOf('wallet_password')[0].args, { pw: 'Abcdefgh' });
    });

    test('unlock: empty, blanks, wrong, failure and Russian', async () => {
        const cases = [
            ['', {}, 'en', 'Enter the password.', 0],
            ['', {}, 'ru', translate('Enter the password.', 'ru'), 0],
            ['x', { wallet_password: 'unlock' }, 'ru', translate('Wrong password. Try again.', 'ru'), 1],
            ['x', { wallet_password: () => { throw 'wrong wallet password'; } }, 'ru', 'wrong wallet password', 1],
        ];
        for (const [pw, handlers, lang, error, calls] of cases) {
            const { store, shell } = setup(handlers);
            store.saveLang(lang);
            store.onbGoto('unlock');
            await store.submitUnlock(pw);
            assert.deepEqual(store.get().onb, { step: 'unlock', busy: false, error });
            assert.equal(shell.callsOf('wallet_password').length, calls);
        }
        const { store, shell, timers } = setup();
        const done = store.submitUnlock('   ');
        await timers.advance(1500);
        await done;
        assert.deepEqual(shell.callsOf('wallet_password')[0].args, { pw: '   ' });
        assert.equal(store.get().phase, 'app');
    });

    test('busy is set before the first command of a submit', async () => {
        let seen;
        const { store } = setup({ wallet_password: () => { seen = store.get().onb.busy; return 'x'; } });
        await store.submitUnlock('pw');
        assert.equal(seen, true);
        assert.equal(store.get().onb.busy, false);
    });
});

describe('login', () => {
    test('create path: reads at once beside the 1500 ms splash, then app, then the seed dialog', async () => {
        const { store, shell, timers } = setup({ node_start: 'choice' });
        const loads = [];
        Object.assign(store, {
            loadChannels: async () => loads.push('load'),
            openChannel: async (id) => loads.push('open:' + id),
        });
        await store.selectNodeModeFirstRun('lite');
        let s;
        store.subscribe((now) => { if (!s && now.phase === 'splash2') s = now; });
        const done = store.submitCreate('Secret12X', 'Secret12X');
        await timers.advance(0);
        assert.equal(s.phase, 'splash2');
        assert.equal(s.splashText, 'Creating wallet…');
        assert.deepEqual(s.wallet, { unlocked: true, address: ADDR, seed: '', balance: null, balLoading: true });
        assert.equal(s.mining.payout, ADDR);
        assert.deepEqual(s.channels.map((c) => c.id), ['varnoknews', 'varnokinfo']);
        // No time has passed: every read is done, yet the splash stays.
        assert.equal(shell.callsOf('node_status').length, 1);
        assert.equal(shell.callsOf('node_balance').length, 1);
        assert.deepEqual(loads, ['load', 'open:varnoknews']);
        assert.equal(store.get().phase, 'splash2');
        await timers.advance(1499);
        assert.equal(store.get().phase, 'splash2');
        assert.equal(shell.callsOf('node_seed').length, 0);
        await timers.advance(1);
        await done;
        assert.equal(store.get().phase, 'app');
        assert.deepEqual(loads, ['load', 'open:varnoknews']);
        assert.deepEqual(shell.commands().filter((c) => !c.startsWith('gui_')), [
            'node_start', 'wallet_create', 'wallet_password', 'node_set_active', 'node_address',
            'node_status', 'node_balance', 'node_seed',
        ]);
        assert.deepEqual(shell.callsOf('node_seed')[0].args, { password: 'Secret12X' });
        assert.deepEqual(store.get().modal, { type: 'seedBackup', props: {} });
        assert.equal(store.get().wallet.seed, SEED12);
        assert.deepEqual(store.get().wallet.balance, BALANCE);
        assert.equal(store.get().node.synced, true);
        await timers.advance(120);
        assert.deepEqual(lastWrite(shell, 'settings.dat').wallets2, [{ id: 1, label: 'Wallet' }]);
        const chats = lastWrite(shell, 'chats.dat');
        assert.deepEqual(chats.channels_1.map((c) => [c.id, c.owner, c.pinned, c.unread]),
            [['varnoknews', 'free', false, 0], ['varnokinfo', 'free', false, 0]]);
    });

    test('failures during the login are ignored or toasted, and the app still opens', async () => {
        const { store, timers } = setup({
            node_set_active: () => { throw 'no'; },
            node_address: () => { throw 'no'; },
            node_status: () => { throw 'status failed'; },
            node_balance: () => { throw 'balance failed'; },
            node_seed: () => { throw 'seed failed'; },
        });
        store.loadChannels = async () => { throw 'load failed'; };
        const done = store.submitCreate('Abcdefgh', 'Abcdefgh');
        await timers.advance(1500);
        await done;
        assert.equal(store.get().phase, 'app');
        assert.equal(store.get().wallet.address, '');
        assert.equal(store.get().wallet.balLoading, false);
        assert.deepEqual(store.get().toast, { text: 'Could not read seed: seed failed', kind: 'error' });
        assert.equal(store.get().modal, null);
    });

    test('the app waits for slow reads beyond 1500 ms', async () => {
        let release;
        const { store, timers } = setup({
            node_status: () => new Promise((r) => { release = () => r(SYNCED); }),
        });
        const done = store.submitUnlock('pw');
        await timers.advance(5000);
        assert.equal(store.get().phase, 'splash2');
        release();
        await done;
        assert.equal(store.get().phase, 'app');
    });

    test('default channels are added once, before the list, honouring the older marker', async () => {
        const cases = [
            ['fresh', {}, [], ['varnoknews', 'varnokinfo']],
            ['list holds one', {}, [{ id: 'varnokinfo' }, { id: 'x' }], ['varnoknews', 'varnokinfo', 'x']],
            ['older marker', { defaultChannelsSeeded_1: true }, [{ id: 'x' }], ['varnokinfo', 'x']],
            ['both markers', { defaultChannelSeeded_varnoknews_1: true, defaultChannelSeeded_varnokinfo_1: true },
                [], []],
        ];
        for (const [why, markers, list, want] of cases) {
            const { store, shell, timers } = setup();
            Object.assign(store.savedState, markers);
            store.patch({ channels: list.map((c) => ({ ...c, name: c.id })) });
            const added = store.ensureDefaultChannels(1);
            assert.deepEqual(store.get().channels.map((c) => c.id), want, why);
            assert.equal(added, want.length > list.length, why);
            await timers.advance(120);
            assert.equal(store.savedState.defaultChannelSeeded_varnoknews_1, true, why);
            assert.equal(store.savedState.defaultChannelSeeded_varnokinfo_1, true, why);
            const writes = shell.callsOf('gui_write').filter((w) => w.args.name === 'settings.dat');
            assert.ok(writes.length <= 1, why);
        }
    });

    test('after a log-out and a new wallet the default channels are not added again', async () => {
        const { store, timers } = setup({ node_start: 'choice' });
        let done = store.submitCreate('Abcdefgh', 'Abcdefgh');
        await timers.advance(1500);
        await done;
        store.closeModal();
        store.patch({ phase: 'onboard' });
        store.onbGoto('unlock');
        const exit = store.forgotPasswordExit();
        await exit;
        assert.equal(store.get().channels.length, 0);
        done = store.submitCreate('Abcdefgh', 'Abcdefgh');
        await timers.advance(1500);
        await done;
        assert.deepEqual(store.get().channels, []);
    });
});

describe('forgot password', () => {
    test('both log-outs leave the same state but for the sync and miner fields', async () => {
        const cases = [
            ['settings log-out', async (store, timers) => {
                const done = store.logout();
                await timers.advance(600);
                return done;
            }, { blocksLeft: 4, synced: true }, { error: 'e', startedAt: 5 }],
            ['forgot password', (store) => store.forgotPasswordExit(),
                { blocksLeft: 0, synced: false }, { error: '', startedAt: 0 }],
        ];
        for (const [why, logOut, node, mining] of cases) {
            const { store, timers } = setup({ node_start: 'choice' });
            const before = { ...store.get().mining, status: 'running', msg: 'm', error: 'e', startedAt: 5 };
            store.patch({
                phase: 'app', page: 'wallet', drawer: true, modal: { type: 'x', props: {} },
                activeChannel: 'a', previewChannel: { id: 'b' },
                wallet: { unlocked: true, address: ADDR, seed: '', balance: BALANCE, balLoading: false },
                node: { running: true, height: 10, networkHeight: 10, blocksLeft: 4, synced: true,
                    statusReliable: true, peer: 'p:1' },
                mining: before,
                channels: [{ id: 'a', name: 'a' }], channelMsgs: { a: [] }, pendingMsgs: { a: [] },
                channelSeen: { a: 3 },
            });
            let out;
            const stop = store.subscribe((now) => { if (!out && now.phase === 'onboard') out = now; });
            await logOut(store, timers);
            stop();
            assert.deepEqual(out.wallet, { unlocked: false, address: '', seed: '', balance: null, balLoading: false }, why);
            assert.deepEqual(out.node, { running: false, height: 10, networkHeight: 10, statusReliable: true,
                peer: '', ...node }, why);
            assert.deepEqual(out.mining, { ...before, status: 'stopped', msg: '', ...mining }, why);
            assert.deepEqual(
                [out.channels, out.channelMsgs, out.pendingMsgs, out.channelSeen, out.page, out.activeChannel,
                    out.previewChannel, out.drawer, out.modal, out.onb],
                [[], {}, {}, {}, 'channels', null, null, false, null, { step: 'node', busy: false, error: '' }],
                why);
        }
    });

    test('logs out, wipes, restarts the node and keeps the markers', async () => {
        const { store, shell, timers } = setup({ node_start: 'choice' }, savedFiles(
            { nodeMode: 'lite', defaultChannelSeeded_varnoknews_1: true, wallets2: [{ id: 1, label: 'Mine' }] },
            { channels_1: [{ id: 'a' }], pending_1: {}, seen_1: {} }));
        await store.hydrate();
        store.plain.prompt = 'create';
        store.patch({ phase: 'onboard', node: { ...store.get().node, running: true } });
        const result = await store.forgotPasswordExit();
        assert.equal(result, undefined);
        assert.deepEqual(shell.commands().slice(1), ['node_stop', 'wallet_wipe_main', 'node_start']);
        assert.deepEqual(shell.callsOf('wallet_wipe_main')[0].args, { exe: '' });
        assert.deepEqual(shell.callsOf('node_start')[0].args.port, '');
        const s = store.get();
        assert.equal(s.phase, 'onboard');
        assert.equal(s.onb.step, 'choose');
        assert.equal(s.loggingOut, false);
        assert.deepEqual(s.wallets, [{ id: 1, label: 'Wallet' }]);
        assert.deepEqual(s.channels, []);
        assert.equal(store.plain.prompt, 'choice');
        await timers.advance(120);
        assert.deepEqual(lastWrite(shell, 'chats.dat'), {});
        const settings = lastWrite(shell, 'settings.dat');
        assert.equal(settings.defaultChannelSeeded_varnoknews_1, true);
        assert.deepEqual(settings.wallets2, [{ id: 1, label: 'Wallet' }]);
    });

    test('a failing stop or wipe returns its text and stays on the node step', async () => {
        for (const cmd of ['node_stop', 'wallet_wipe_main']) {
            const { store, shell } = setup({ [cmd]: () => { throw cmd + ' failed'; } });
            store.patch({ node: { ...store.get().node, running: true } });
            const result = await store.forgotPasswordExit();
            assert.equal(result, cmd + ' failed');
            assert.deepEqual(store.get().onb, { step: 'node', busy: false, error: cmd + ' failed' });
            assert.equal(store.get().node.running, false);
            assert.equal(store.get().loggingOut, false);
            assert.equal(shell.callsOf('node_start').length, 0);
        }
    });
});

describe('polling', () => {
    const inApp = (handlers, settings) => loggedIn(handlers, settings);

    test('status every 6 s and balance every 30 s while in the app', async () => {
        const { store, shell, timers } = await inApp();
        assert.equal(store.get().phase, 'app');
        await timers.advance(5999);
        assert.equal(shell.callsOf('node_status').length, 0);
        await timers.advance(1);
        assert.equal(shell.callsOf('node_status').length, 1);
        await timers.advance(24000);
        assert.equal(shell.callsOf('node_status').length, 5);
        assert.equal(shell.callsOf('node_balance').length, 1);
        store.patch({ phase: 'onboard' });
        await timers.advance(60000);
        assert.equal(shell.callsOf('node_status').length, 5);
        assert.equal(shell.callsOf('node_balance').length, 1);
    });

    test('blockSec 2 still polls every 3 s; 10 polls every 10 s', async () => {
        for (const [blockSec, period] of [[2, 3000], [10, 10000], [0, 6000]]) {
            const { shell, timers } = await inApp({}, { tweaks: { blockSec } });
            await timers.advance(period * 3);
            assert.equal(shell.callsOf('node_status').length, 3, String(blockSec));
        }
    });

    test('a failing poll goes on; a failing balance keeps the last balance and toasts', async () => {
        let fail = false;
        const { store, shell, timers } = await inApp({
            node_status: () => { if (fail) throw 'status down'; return SYNCED; },
            node_balance: () => { if (fail) throw 'node not running'; return BALANCE; },
        });
        fail = true;
        await timers.advance(30000);
        assert.equal(store.get().node.statusReliable, false);
        assert.equal(store.get().node.synced, false);
        assert.equal(store.get().node.height, 10);
        assert.deepEqual(store.get().wallet.balance, BALANCE);
        assert.equal(store.get().toast.text, 'Could not read balance: node not running');
        store.setToast(null);
        await timers.advance(30000);
        assert.equal(store.get().toast.text, 'Could not read balance: node not running');
        assert.equal(shell.callsOf('node_status').length, 10);
        fail = false;
        await timers.advance(6000);
        assert.equal(store.get().node.synced, true);
    });

    test('height growth re-reads the channels once, not on the first status', async () => {
        let height = 10;
        let release = null;
        const loads = [];
        const { store, timers } = await inApp({
            node_status: () => ({ ...SYNCED, localHeight: height, networkHeight: height }),
        });
        store.loadChannels = () => {
            loads.push(height);
            return new Promise((r) => { release = r; });
        };
        // the login's own load ran before the replacement; start counting now
        await timers.advance(6000);
        assert.deepEqual(loads, []);
        height = 11;
        await timers.advance(6000);
        assert.deepEqual(loads, [11]);
        height = 12;
        await timers.advance(6000);
        assert.deepEqual(loads, [11], 'no second re-read while one runs');
        release();
        await flush();
        height = 13;
        await timers.advance(6000);
        assert.deepEqual(loads, [11, 13]);
    });

    test('first status after login never re-reads', async () => {
        const loads = [];
        const { store, timers } = setup({ node_status: { ...SYNCED, localHeight: 50 } });
        store.loadChannels = async () => loads.push('x');
        await unlock({ store, timers });
        assert.deepEqual(loads, ['x'], 'only the login load');
    });

    test('locked rewards follow the balance', async () => {
        let balances = [];
        const { store } = await inApp({ node_balance: () => balances.shift() ?? BALANCE });
        balances = [
            { ...BALANCE, locked: 240, lockedLeft: 37 },
            { ...BALANCE, locked: 480, lockedLeft: 0 },
            { ...BALANCE, locked: 0 },
        ];
        const want = [[240, 37], [480, 37], [0, null]];
        for (const [locked, left] of want) {
            await store.refreshBalance();
            assert.equal(store.get().mining.lockedRewards, locked);
            assert.equal(store.get().mining.rewardUnlockLeft, left);
        }
    });

    test('requireNodeSynchronized refuses with a toast while not ready', async () => {
        const { store } = await inApp({ node_status: { ...SYNCED, peerTips: 0 } });
        await store.refreshStatus();
        assert.equal(store.nodeReadyForActions(), false);
        assert.equal(store.requireNodeSynchronized(), false);
        assert.equal(store.get().sendError, store.syncRequiredMessage());
        assert.equal(store.get().toast.text, store.syncRequiredMessage());
    });
});

test('node line events reach handleNodeLine once bound', async () => {
    const { store, shell } = setup();
    const lines = [];
    store.handleNodeLine = (text) => lines.push(text);
    await store.bindNodeEvents();
    await store.bindNodeEvents();
    shell.emit('node://line', { err: false, text: 'block found' });
    shell.emit('node://line', {});
    assert.deepEqual(lines, ['block found', '']);
    assert.throws(() => store.extend({ showToast: () => {} }));
    assert.throws(() => store.extend({ sendCoins: () => {} }));
});

test('a new store carries the actions of every page', () => {
    const { store } = setup();
    for (const name of ['loadChannels', 'openChannel', 'sendChannelMsg', 'sendCoins', 'refreshTxs',
        'startMining', 'handleNodeLine', 'logout', 'refreshOps']) {
        assert.equal(typeof store[name], 'function', name);
    }
});

describe('the node ending on its own', () => {
    const unlocked = (handlers, settings) => loggedIn(handlers, settings, async (store) => {
        await store.bindNodeEvents();
        await store.startNode('', '', '');
    });

    test('leaves the app for the node step with the exit; a new start unlocks again', async () => {
        for (const [lang, shown] of [['en', 'Node stopped (exit code -9)'], ['ru', 'Нода остановлена (код выхода -9)']]) {
            const { store, shell, timers } = await unlocked({}, { nodeMode: 'lite', lang });
            assert.equal(store.get().phase, 'app');
            store.patch({ mining: { ...store.get().mining, status: 'running' } });
            shell.emit('node://exit', { text: 'exit code -9' });
            const s = store.get();
            assert.equal(s.phase, 'onboard');
            // kept in the node's words, shown in the interface's language
            assert.deepEqual(s.onb, { step: 'node', busy: false, error: 'Node stopped (exit code -9)' });
            assert.deepEqual(describeError(s.onb.error, store.t), { text: shown, detail: '' });
            assert.equal(s.node.running, false);
            assert.equal(s.node.statusReliable, false);
            assert.equal(s.wallet.unlocked, false);
            assert.equal(s.wallet.balance, null);
            assert.equal(s.mining.status, 'stopped');
            assert.equal(store.nodeReadyForActions(), false);
            // the polls stop with it
            await timers.advance(60000);
            assert.deepEqual(shell.commands(), []);
            await store.startNode('', '', '');
            assert.equal(store.get().onb.step, 'unlock');
            await unlock({ store, timers });
            assert.equal(store.get().phase, 'app');
            assert.equal(store.get().node.running, true);
        }
    });

    test('an exit without its text still names the stop', async () => {
        const { store, shell } = await unlocked();
        shell.emit('node://exit', null);
        assert.deepEqual(store.get().onb, { step: 'node', busy: false, error: 'Node stopped' });
    });

    test('during the onboarding the node step wins over the late failure of a wallet step', async () => {
        let fail;
        const { store, shell } = setup({
            wallet_password: () => new Promise((_, reject) => { fail = reject; }),
        });
        await store.bindNodeEvents();
        await store.startNode('', '', '');
        assert.equal(store.get().onb.step, 'unlock');
        const done = store.submitUnlock('pw');
        await flush();
        shell.emit('node://exit', { text: 'exit code 1' });
        fail('node is not running');
        await done;
        assert.equal(store.get().phase, 'onboard');
        assert.deepEqual(store.get().onb, { step: 'node', busy: false, error: 'Node stopped (exit code 1)' });
    });

    test('a start that fails keeps its own text when the exit follows', async () => {
        const { store, shell } = setup({ node_start: () => { throw 'The node stopped during startup: bad'; } });
        await store.bindNodeEvents();
        await store.startNode('', '', '');
        shell.emit('node://exit', { text: 'exit code 1' });
        assert.deepEqual(store.get().onb,
            { step: 'node', busy: false, error: 'The node stopped during startup: bad' });
    });
});
