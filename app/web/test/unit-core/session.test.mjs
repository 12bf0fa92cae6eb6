// The page over a node that already runs (app_session), the seed backup left unconfirmed, the
// node's errors in the interface's words, counted texts and the port check.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../src/lib/store.js';
import { resumePoint } from '../../src/lib/store/session.js';
import { describeError, friendlyNodeError, nodeEnded } from '../../src/lib/helpers.js';
import { countText, translate } from '../../src/lib/i18n.js';
import { portOk } from '../../src/lib/validators.js';
import { encodeBlob, decodeBlob } from '../../src/lib/blob.js';
import { FakeTimers, FakeShell } from './fakes.js';

const SEED12 = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const ADDR = 'ab'.repeat(32);
const KILLED_TEXT = 'The node stopped before the wallet prompt (exit code -9). Close any other varnok process, then start it again.';
const SYNCED = { height: 10, localHeight: 10, networkHeight: 10, blocksLeft: 0, synced: true, peerTips: 1 };
const node = (over) => ({
    wallet: 'w1', lite: false, running: true, pid: 77, unlocked: true, waiting: null, mining: null, ...over,
});

function setup(handlers = {}, settings = {}) {
    const timers = new FakeTimers();
    const shell = new FakeShell({
        gui_read_all: { 'settings.dat': encodeBlob(settings) },
        gui_write: null,
        node_start: 'unlock',
        node_set_active: null,
        node_address: ADDR,
        node_status: SYNCED,
        node_balance: { available: 5, pending: 0, pendingLeft: 0, locked: 0, lockedLeft: 0, total: 5 },
        node_my_channels: [],
        node_read_channel: { tip: 0, rows: [] },
        wallet_password: 'ready',
        wallet_create: 'create',
        node_seed: SEED12,
        ...handlers,
    });
    shell.clock = timers;
    return { store: createStore({ shell, timers }), shell, timers };
}
const savedSettings = (shell) => {
    const writes = shell.callsOf('gui_write').filter((c) => c.args.name === 'settings.dat');
    return writes.length ? decodeBlob(writes.at(-1).args.data) : {};
};
// Commands that start, stop or answer a node.
const CHANGING = /^(node_start|node_stop|wallet_|mining_start|mining_stop)/;

describe('where a reloaded page takes up', () => {
    test('resumePoint of each session', () => {
        const cases = [
            ['not a record', 'nope', null],
            ['no nodes', { active: null, nodes: [] }, null],
            ['only an ended node', { active: 'w1', nodes: [node({ running: false })] }, null],
            ['the active node, open, solo mining', { active: 'w1', nodes: [node({ mining: 'solo' })] },
                { kind: 'app', mode: 'advanced', mining: 'solo', activate: false }],
            ['an unknown mining word counts as none', { active: 'w1', nodes: [node({ lite: true, mining: 'gpu' })] },
                { kind: 'app', mode: 'lite', mining: null, activate: false }],
            ['open but not active yet', { active: null, nodes: [node({ mining: 'pool' })] },
                { kind: 'app', mode: 'advanced', mining: 'pool', activate: true }],
            ['the active one among two', { active: 'w2', nodes: [node({ unlocked: false, waiting: 'password' }),
                node({ wallet: 'w2', lite: true })] }, { kind: 'app', mode: 'lite', mining: null, activate: false }],
            ['at the password', { active: null, nodes: [node({ unlocked: false, waiting: 'password' })] },
                { kind: 'step', mode: 'advanced', step: 'unlock', prompt: 'unlock', restored: false }],
            ['at the phrase', { active: null, nodes: [node({ unlocked: false, waiting: 'mnemonic' })] },
                { kind: 'step', mode: 'advanced', step: 'restore', prompt: 'mnemonic', restored: false }],
            ['at a new password', { active: null, nodes: [node({ unlocked: false, waiting: 'create' })] },
                { kind: 'step', mode: 'advanced', step: 'create', prompt: 'create', restored: false }],
            ['at a restored wallet\'s password', { active: null, nodes: [node({ unlocked: false, waiting: 'restore' })] },
                { kind: 'step', mode: 'advanced', step: 'create', prompt: 'create-restored', restored: true }],
            ['no question yet', { active: null, nodes: [node({ unlocked: false })] },
                { kind: 'starting', mode: 'advanced' }],
            ['a question word of no step', { active: null, nodes: [node({ unlocked: false, waiting: 'toString' })] },
                { kind: 'starting', mode: 'advanced' }],
        ];
        for (const [name, session, want] of cases) assert.deepEqual(resumePoint(session), want, name);
    });

    test('an open wallet: the application without the splashes, miner as reported, no node touched', async () => {
        const { store, shell, timers } = setup({
            app_session: { active: 'w1', nodes: [node({ mining: 'pool' })] },
        }, { nodeMode: 'lite', cfg: { exe: '', port: '1111', peer: 'peer:9', portForwarding: true } });
        await Promise.race([store.init(), timers.advance(100)]);
        await timers.advance(100);
        assert.equal(store.get().phase, 'app', 'within 200 ms of the clock');
        const s = store.get();
        assert.equal(s.nodeMode, 'advanced', 'the running node decides the mode');
        assert.deepEqual([s.wallet.unlocked, s.wallet.address, s.node.running, s.node.peer, s.node.synced],
            [true, ADDR, true, 'peer:9', true]);
        assert.deepEqual([s.mining.status, s.mining.mode, s.mining.msg], ['running', 'pool', 'Pool mining is running.']);
        assert.deepEqual(shell.commands().filter((c) => CHANGING.test(c) || c === 'node_set_active'), []);
        assert.equal(s.modal, null, 'no backup pending: no dialog');
    });

    test('a node still starting is asked again until it reaches a question', async () => {
        let asked = 0;
        const { store, shell, timers } = setup({
            app_session: () => (++asked < 3 ? { active: null, nodes: [node({ unlocked: false })] }
                : { active: null, nodes: [node({ unlocked: false, waiting: 'password' })] }),
        }, { nodeMode: 'advanced' });
        store.init();
        await timers.advance(1000);
        assert.equal(asked, 3);
        assert.deepEqual(store.get().onb, { step: 'unlock', busy: false, error: '' });
        assert.deepEqual(shell.commands().filter((c) => CHANGING.test(c)), []);
    });

    test('a node that never reaches a question: a first launch after the retries', async () => {
        const { store, shell, timers } = setup({
            app_session: { active: null, nodes: [node({ unlocked: false })] },
        }, { nodeMode: 'advanced' });
        store.init();
        await timers.advance(4000);
        assert.equal(store.get().phase, 'splash');
        await timers.advance(4000);
        assert.equal(store.get().onb.step, 'node');
        assert.equal(shell.callsOf('app_session').length, 21);
    });
});

describe('the seed backup left unconfirmed', () => {
    test('pending from the first display after create until "I saved it"', async () => {
        const { store, shell, timers } = setup({ node_start: 'choice' });
        store.init();
        await timers.advance(2400);
        await store.startNode('', '', '');
        const done = store.submitCreate('Secret12X', 'Secret12X');
        await timers.advance(1500);
        await done;
        assert.equal(store.get().modal?.type, 'seedBackup');
        // on disk as the words show, not a debounce later: a crash then must not lose it
        assert.equal(savedSettings(shell).seedBackupPending, true);
        store.closeModal();
        await timers.advance(120);
        assert.equal(savedSettings(shell).seedBackupPending, true, 'closing is not confirming');
        store.openModal('seedBackup');
        store.confirmSeedBackup();
        await timers.advance(120);
        assert.equal(savedSettings(shell).seedBackupPending, undefined);
        assert.equal(store.get().modal, null);
    });

    test('reattached: the password dialog for the backup; at an unlock: the phrase with that password', async () => {
        const reattached = setup({ app_session: { active: 'w1', nodes: [node({ lite: true })] } },
            { nodeMode: 'lite', seedBackupPending: true });
        reattached.store.init();
        await reattached.timers.advance(300);
        assert.deepEqual(reattached.store.get().modal, { type: 'seedConfirm', props: { backup: true } });
        assert.equal(reattached.shell.callsOf('node_seed').length, 0);
        assert.equal(await reattached.store.revealSeed('Secret12X', 'seedBackup'), undefined);
        assert.equal(reattached.store.get().modal.type, 'seedBackup');

        const unlocked = setup({}, { nodeMode: 'advanced', seedBackupPending: true });
        unlocked.store.init();
        await unlocked.timers.advance(2400);
        await unlocked.store.startNode('', '', '');
        const done = unlocked.store.submitUnlock('Secret12X');
        await unlocked.timers.advance(1500);
        await done;
        assert.deepEqual(unlocked.shell.callsOf('node_seed').map((c) => c.args), [{ password: 'Secret12X' }]);
        assert.equal(unlocked.store.get().modal.type, 'seedBackup');
    });

    test('the seed words showing take a toast away', () => {
        const { store } = setup();
        for (const [dialog, toastLeft] of [['seedShow', false], ['seedBackup', false], ['logoutHelp', true]]) {
            store.showToast('Wrong wallet password. Try again.');
            store.openModal(dialog);
            assert.equal(store.get().toast !== null, toastLeft, dialog);
        }
    });
});

describe('texts that say what happens', () => {
    test('known node errors in both languages, the node\'s own line kept', () => {
        const ru = (s) => translate(s, 'ru');
        const cases = [
            // error, English shown, Russian shown, detail
            ['Invalid seed phrase. Check the words and try again.',
                'Invalid seed phrase. Check the words and try again.', 'Неверная сид-фраза. Проверьте слова и попробуйте снова.', ''],
            ['Failed to save wallet.json: write failed: No space left on device',
                'The disk is full: the wallet file could not be written. Free some disk space, then try again.',
                'Диск заполнен: файл кошелька не удалось записать. Освободите место на диске и попробуйте снова.',
                'Failed to save wallet.json: write failed: No space left on device'],
            ['Failed to encrypt wallet.json: permission denied', 'The wallet file could not be written.',
                'Файл кошелька не удалось записать.', 'Failed to encrypt wallet.json: permission denied'],
            ['Node stopped (exit code -9)', 'Node stopped (exit code -9)', 'Нода остановлена (код выхода -9)', ''],
            // a kill while the node was asked for a password: what happened, no advice
            [KILLED_TEXT,
                'Node stopped (exit code -9)', 'Нода остановлена (код выхода -9)', ''],
            ['The node stopped before the wallet prompt. Close any other varnok process, then start it again.',
                'Node stopped', 'Нода остановлена', ''],
            ['The node stopped during startup: Fatal: cannot lock varnok_db',
                'The node stopped during start-up.', 'Нода остановилась во время запуска.', 'Fatal: cannot lock varnok_db'],
            ['Wrong password. Try again.', 'Wrong password. Try again.', 'Неверный пароль. Попробуйте снова.', ''],
            ['Too many mining threads: at most 8 (4 per logical processor).',
                'Too many mining threads for this computer. At most: 8',
                'Слишком много потоков майнинга для этого компьютера. Не более: 8',
                'Too many mining threads: at most 8 (4 per logical processor).'],
            ['Mining is already running.', 'Mining is already running.', 'Майнинг уже запущен.', ''],
            ['something the node never said before', 'something the node never said before',
                'something the node never said before', ''],
        ];
        const ends = ['Node stopped (exit code -9)', KILLED_TEXT, KILLED_TEXT.replace(' (exit code -9)', ''),
            'The node stopped during startup: Fatal: cannot lock varnok_db'];
        for (const [error, en, russian, detail] of cases) {
            assert.equal(nodeEnded(error), ends.includes(error), `ended: ${error}`);
            assert.deepEqual(describeError(error), { text: en, detail }, error);
            assert.deepEqual(describeError(error, ru), { text: russian, detail }, error);
        }
        // a toast carries the detail on its own line
        assert.equal(friendlyNodeError('Failed to save wallet.json: No space left on device', ru),
            'Диск заполнен: файл кошелька не удалось записать. Освободите место на диске и попробуйте снова.\n' +
            'Failed to save wallet.json: No space left on device');
    });

    test('counted texts follow each language\'s plural rules', () => {
        const cases = [
            [1, 'messages', 'en', '1 message'], [2, 'messages', 'en', '2 messages'], [0, 'messages', 'en', '0 messages'],
            [1, 'messages found', 'ru', '1 сообщение найдено'], [3, 'messages found', 'ru', '3 сообщения найдено'],
            [5, 'messages found', 'ru', '5 сообщений найдено'], [11, 'messages found', 'ru', '11 сообщений найдено'],
            [21, 'messages loaded', 'ru', '21 сообщение загружено'], [112, 'messages', 'ru', '112 сообщений'],
            [1, 'blocks left', 'en', '1 block left'], [24, 'blocks left', 'ru', '24 блока осталось'],
            [100, 'blocks', 'ru', '100 блоков'], [1, 'blocks', 'en', '1 block'],
        ];
        for (const [n, key, lang, want] of cases) assert.equal(countText(n, key, lang), want, `${n} ${key} ${lang}`);
        assert.equal(countText(1234, 'blocks left', 'en', '1,234'), '1,234 blocks left');
    });

    test('a port the node cannot bind is refused before any start', async () => {
        const cases = [['abc', false], ['0', false], ['65536', false], ['12a', false], ['-5', false],
            ['1.5', false], ['1', true], ['65535', true], [' 2222 ', true], ['', true]];
        for (const [port, ok] of cases) assert.equal(portOk(port), ok, JSON.stringify(port));

        const { store, shell, timers } = setup({}, { nodeMode: 'advanced' });
        store.init();
        await timers.advance(2400);
        for (const lang of ['en', 'ru']) {
            store.saveLang(lang);
            await store.startNode('', 'abc', '');
            assert.deepEqual(store.get().onb, { step: 'node', busy: false,
                error: translate('Enter a port number from 1 to 65535.', lang) });
        }
        assert.equal(shell.callsOf('node_start').length, 0);
        await store.startNode('', '2222', '');
        assert.equal(shell.callsOf('node_start')[0].args.port, '2222');
    });
});
