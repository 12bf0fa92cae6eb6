// The interface store: one object created when the page script loads, read by every view.
//
// Observable state (Svelte store contract):
//     $store.page, $store.node.height ...        in a component, after `import { store }`
//     store.get()                                the current state object
//     store.patch({ page: 'wallet' })            shallow merge; a record field is replaced whole:
//     store.patch({ node: { ...store.get().node, height: 5 } })
//     store.subscribe(fn) -> unsubscribe
// Translation, reactive to the language:
//     import { tr } from './store.js';  {$tr('Wallet')}     outside views: store.t('Wallet')
// Plain (not observed) members live in `store.plain`: nodeModeChosen, cfg, createPromptReady,
// showSeedAfterCreate, seedProvidedForRestore, started, channelScanBusy, nodeEventsBound, txAll.
// Saved state: store.savedState (key -> JSON value), store.saveState({ key: value }); a key is
// removed by saving it as undefined. Blobs are written 120 ms after the last save of each.
// Commands: store.invoke(cmd, args) goes through the shell (rejects with an error text).
//
// Actions owned here: later, init, showToast, setToast, openModal, closeModal, setPage,
// setDrawer, saveLang, selectNodeModeFirstRun, startNode, onbGoto, submitRestore, submitUnlock,
// submitCreate, finishLogin, commitActive, ensureDefaultChannels, saveWallets,
// forgotPasswordExit, refreshStatus, refreshBalance, scanChannelsAfterNewBlock,
// syncRequiredMessage, requireNodeSynchronized, bindNodeEvents, nodeReadyForActions(),
// walletsSorted(), hydrate, loadSavedState, applyAccent; errorText(e) and friendlyNodeError(e)
// (the latter translated with this store's language).
//
// Actions of the pages are added with store.extend({ name: fn }) from their modules at load;
// the core calls these when present: loadChannels(), openChannel(id), handleNodeLine(text).
// A name that is already a member is refused (throws), so a page cannot replace a core action.
//
// createStore({ shell, timers, doc }) builds a separate store (tests pass fakes): `shell` has
// invoke/listen as in shell.js, `timers` has setTimeout/clearTimeout/setInterval/clearInterval.

import { shell as realShell } from './shell.js';
import { Translator } from './i18n.js';
import { errorText, friendlyNodeError, accentTextFor } from './helpers.js';
import { encodeBlob, decodeBlob, isChatsKey, SETTINGS_BLOB, CHATS_BLOB } from './blob.js';
import { statusFromRecord, nodeReadyForActions as readyPredicate } from './status.js';
import { passwordOk, seedPhraseOk } from './validators.js';
import {
    WALLET_ID, DEFAULT_PORT, DEFAULT_POOL, defaultChannels, defaultChannelSeedKey,
    legacyDefaultChannelSeedKey, SPLASH_MS, SPLASH2_MIN_MS, TOAST_MS, SAVE_DEBOUNCE_MS,
    BALANCE_POLL_MS,
} from './constants.js';

export const initialTweaks = () => ({ accent: '#00A8FF', blockSec: 6, privateOn: false });

export const initialMining = () => ({
    mode: 'pool',
    status: 'stopped',
    threads: 2,
    pool: DEFAULT_POOL,
    payout: '',
    msg: '',
    error: '',
    startedAt: 0,
    hashrate: { hps: 0, threads: 0, uptime: 0, loading: false, at: '' },
    lastBlock: null,
    foundCount: 0,
    lockedRewards: 0,
    rewardUnlockLeft: null,
});

export const lockedWallet = () => ({
    unlocked: false, address: '', seed: '', balance: null, balLoading: false,
});

export const stoppedNode = () => ({
    running: false, height: 0, networkHeight: 0, blocksLeft: 0, synced: false,
    statusReliable: false, peer: '',
});

export function initialState() {
    return {
        t: initialTweaks(),
        lang: 'en',
        phase: 'splash',
        splashText: 'Starting Varnok…',
        page: 'channels',
        drawer: false,
        modal: null,
        toast: null,
        onb: { step: 'mode', busy: false, error: '' },
        nodeMode: 'lite',
        wallet: lockedWallet(),
        wallets: [{ id: WALLET_ID, label: 'Wallet' }],
        activeWid: WALLET_ID,
        mainWid: WALLET_ID,
        node: stoppedNode(),
        loggingOut: false,
        channels: [],
        channelMsgs: {},
        pendingMsgs: {},
        channelSeen: {},
        activeChannel: null,
        previewChannel: null,
        channelChecking: false,
        manualUnread: {},
        sendingMsg: false,
        sendError: '',
        q: '',
        searchActive: false,
        chatSearch: null,
        recents: [],
        pins: {},
        muted: {},
        chatThemes: {},
        ctxMenu: null,
        sidebarMode: 'full',
        sidebarWidth: 332,
        txShown: 0,
        txLoading: false,
        txError: '',
        mining: initialMining(),
        historyTab: 'pending',
        historyState: { items: [], loading: false, error: '' },
        historyLimit: 20,
    };
}

export function initialPlain() {
    return {
        nodeModeChosen: false,
        cfg: { exe: '', port: DEFAULT_PORT, peer: '', portForwarding: true },
        createPromptReady: false,
        showSeedAfterCreate: false,
        seedProvidedForRestore: false,
        started: false,
        channelScanBusy: false,
        nodeEventsBound: false,
        txAll: [],
        saveFailed: false,
    };
}

// A channel as the list keeps it and "channels_1" saves it.
export function channelEntry(id) {
    return {
        id, name: id, owner: 'free', pinned: false, unread: 0, lastText: '', lastTs: 0,
        lastAuthor: '',
    };
}

const realTimers = {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
};

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const asList = (v) => (Array.isArray(v) ? v : []);
const asMap = (v) => (isRecord(v) ? v : {});

export function createStore({ shell = realShell, timers = realTimers, doc } = {}) {
    let state = initialState();
    const subscribers = new Set();
    const translator = new Translator();
    const trSubscribers = new Set();
    const blobTimers = { [SETTINGS_BLOB]: null, [CHATS_BLOB]: null };
    const polls = { status: null, balance: null, statusPeriod: 0 };

    const store = {
        plain: initialPlain(),
        savedState: {},
        translator,
    };

    // ---- observable state ----
    store.get = () => state;
    store.subscribe = (fn) => {
        subscribers.add(fn);
        fn(state);
        return () => subscribers.delete(fn);
    };
    store.patch = (changes) => {
        state = { ...state, ...changes };
        for (const fn of [...subscribers]) fn(state);
        syncPolling();
    };
    const setRec = (field, changes) => store.patch({ [field]: { ...state[field], ...changes } });

    // ---- translation ----
    store.t = (text) => translator.t(text);
    store.tr = {
        subscribe(fn) {
            trSubscribers.add(fn);
            fn(store.t);
            return () => trSubscribers.delete(fn);
        },
    };
    const setLang = (lang) => {
        if (lang !== 'en' && lang !== 'ru') return;
        translator.setLang(lang);
        if (doc?.documentElement) doc.documentElement.lang = lang;
        // A fresh function each time, so that views reading $tr draw again.
        const fn = (text) => translator.t(text);
        store.t = fn;
        for (const sub of [...trSubscribers]) sub(fn);
        if (state.lang !== lang) store.patch({ lang });
    };

    // ---- commands ----
    store.invoke = (cmd, args = {}) => shell.invoke(cmd, args);

    store.extend = (actions) => {
        for (const [name, fn] of Object.entries(actions)) {
            if (name in store) throw new Error(`store member ${name} already exists`);
            store[name] = fn;
        }
        return store;
    };
    const hook = async (name, ...args) => {
        if (typeof store[name] === 'function') await store[name](...args);
    };

    store.later = (action, ms) => timers.setTimeout(action, ms);
    const sleep = (ms) => new Promise((resolve) => store.later(resolve, ms));

    // ---- toasts, dialogs, navigation ----
    store.showToast = (text, kind = 'error') => {
        const toast = { text, kind };
        store.patch({ toast });
        store.later(() => {
            if (state.toast === toast) store.patch({ toast: null });
        }, TOAST_MS);
    };
    store.setToast = (toast) => store.patch({ toast });
    store.openModal = (type, props) => store.patch({ modal: { type, props: props ?? {} } });
    store.closeModal = () => {
        const closed = state.modal;
        const changes = { modal: null };
        if (closed && (closed.type === 'seedShow' || closed.type === 'seedBackup') &&
            state.wallet.seed !== '') {
            changes.wallet = { ...state.wallet, seed: '' };
        }
        store.patch(changes);
    };
    store.setPage = (page) => store.patch({ page });
    store.setDrawer = (drawer) => store.patch({ drawer: !!drawer });
    store.saveLang = (lang) => {
        if (lang !== 'en' && lang !== 'ru') return;
        setLang(lang);
        store.saveState({ lang });
    };

    // The shared error helpers, bound to this store's translation.
    store.errorText = errorText;
    store.friendlyNodeError = (value) => friendlyNodeError(value, store.t);

    store.walletsSorted = () => state.wallets.slice(0, 1);
    store.nodeReadyForActions = () => readyPredicate(state.node);

    // ---- accent colour ----
    store.applyAccent = () => {
        const root = doc?.documentElement;
        if (!root?.style) return;
        const accent = state.t.accent;
        root.style.setProperty('--accent', accent);
        root.style.setProperty('--accent-text', accentTextFor(accent));
    };

    // ---- saved state ----
    const writeBlob = async (name) => {
        blobTimers[name] = null;
        const content = {};
        for (const [key, value] of Object.entries(store.savedState)) {
            if ((isChatsKey(key) ? CHATS_BLOB : SETTINGS_BLOB) === name) content[key] = value;
        }
        try {
            await store.invoke('gui_write', { name, data: encodeBlob(content) });
            store.plain.saveFailed = false;
        } catch (e) {
            // Shown once until a write succeeds again, so a failing disk does not flood toasts.
            if (!store.plain.saveFailed) {
                store.plain.saveFailed = true;
                store.showToast(store.t('Could not save settings:') + ' ' + errorText(e));
            }
        }
    };
    store.saveState = (record) => {
        const touched = new Set();
        for (const [key, value] of Object.entries(record)) {
            if (value === undefined) delete store.savedState[key];
            else store.savedState[key] = value;
            touched.add(isChatsKey(key) ? CHATS_BLOB : SETTINGS_BLOB);
        }
        for (const name of touched) {
            if (blobTimers[name] !== null) timers.clearTimeout(blobTimers[name]);
            blobTimers[name] = timers.setTimeout(() => writeBlob(name), SAVE_DEBOUNCE_MS);
        }
    };

    store.loadSavedState = async () => {
        let files = {};
        try {
            files = asMap(await store.invoke('gui_read_all', {}));
        } catch {
            files = {};
        }
        const settings = typeof files[SETTINGS_BLOB] === 'string' ? files[SETTINGS_BLOB] : '';
        const chats = typeof files[CHATS_BLOB] === 'string' ? files[CHATS_BLOB] : '';
        if (settings === '' && chats === '') return;
        Object.assign(store.savedState, decodeBlob(settings));
        Object.assign(store.savedState, decodeBlob(chats));
    };

    store.hydrate = async () => {
        await store.loadSavedState();
        const s = store.savedState;
        const changes = {};
        changes.t = { ...initialTweaks(), ...asMap(s.tweaks), privateOn: false };
        const firstWallet = asList(s.wallets2)[0];
        const label = isRecord(firstWallet) && typeof firstWallet.label === 'string' &&
            firstWallet.label !== '' ? firstWallet.label : 'Wallet';
        changes.wallets = [{ id: WALLET_ID, label }];
        changes.activeWid = WALLET_ID;
        changes.mainWid = WALLET_ID;
        changes.channels = asList(s.channels_1);
        changes.pendingMsgs = asMap(s.pending_1);
        changes.channelSeen = asMap(s.seen_1);
        changes.recents = asList(s.recents);
        changes.chatThemes = asMap(s.chatThemes);
        changes.muted = asMap(s.muted);
        changes.pins = asMap(s.pins);
        changes.manualUnread = asMap(s.manualUnread);
        changes.sidebarMode = s.sidebarMode === 'rail' ? 'rail' : 'full';
        changes.sidebarWidth = typeof s.sidebarWidth === 'number' && s.sidebarWidth !== 0
            ? s.sidebarWidth : 332;
        if (isRecord(s.cfg)) {
            const c = s.cfg;
            store.plain.cfg = {
                exe: typeof c.exe === 'string' ? c.exe : '',
                port: typeof c.port === 'string' && c.port !== '' ? c.port : DEFAULT_PORT,
                peer: typeof c.peer === 'string' ? c.peer : '',
                portForwarding: typeof c.portForwarding === 'boolean' ? c.portForwarding : true,
            };
        }
        let lang = state.lang;
        if (s.nodeMode === 'advanced' || s.nodeMode === 'lite') {
            changes.nodeMode = s.nodeMode;
            store.plain.nodeModeChosen = true;
        } else {
            changes.nodeMode = 'lite';
            store.plain.nodeModeChosen = false;
            lang = 'en';
        }
        if (isRecord(s.mining)) {
            const m = s.mining;
            const mining = { ...state.mining, mode: m.mode === 'solo' ? 'solo' : 'pool' };
            for (const key of ['pool', 'payout', 'threads']) {
                if (m[key] !== undefined && m[key] !== null && m[key] !== '' && m[key] !== 0) {
                    mining[key] = m[key];
                }
            }
            changes.mining = mining;
        }
        if (s.lang === 'en' || s.lang === 'ru') lang = s.lang;
        store.patch(changes);
        setLang(lang);
        store.applyAccent();
    };

    // ---- start-up ----
    store.init = async () => {
        if (store.plain.started) return;
        store.plain.started = true;
        try {
            await store.hydrate();
        } catch {
            // The initial values stay.
        }
        await sleep(SPLASH_MS);
        if (store.plain.nodeModeChosen && state.nodeMode === 'lite') {
            const cfg = store.plain.cfg;
            await store.startNode(cfg.exe, '', cfg.peer, true);
            if (state.phase === 'splash') store.patch({ phase: 'onboard' });
        } else {
            store.patch({
                onb: { step: store.plain.nodeModeChosen ? 'node' : 'mode', busy: false, error: '' },
                phase: 'onboard',
            });
        }
    };

    // ---- onboarding ----
    store.onbGoto = (step) => store.patch({ onb: { step, busy: false, error: '' } });
    const onbError = (step, error) => store.patch({ onb: { step, busy: false, error } });
    const onbBusy = () => setRec('onb', { busy: true, error: '' });

    store.selectNodeModeFirstRun = async (mode) => {
        if (mode !== 'lite' && mode !== 'advanced') return;
        store.patch({ nodeMode: mode });
        store.plain.nodeModeChosen = true;
        store.saveState({ nodeMode: mode });
        if (mode === 'lite') {
            const cfg = store.plain.cfg;
            await store.startNode(cfg.exe, '', cfg.peer, true);
        } else {
            store.onbGoto('node');
        }
    };

    store.startNode = async (exe, port, peer, fromModeStep = false,
        portForwarding = store.plain.cfg.portForwarding) => {
        store.patch({ onb: { step: fromModeStep ? 'mode' : 'node', busy: true, error: '' } });
        const mode = state.nodeMode;
        const portText = String(port || DEFAULT_PORT).trim();
        const cfg = {
            exe: String(exe ?? '').trim(),
            port: portText,
            peer: String(peer ?? '').trim(),
            portForwarding: portForwarding !== false,
        };
        store.plain.cfg = cfg;
        store.plain.nodeModeChosen = true;
        store.saveState({ cfg, nodeMode: mode });
        let reply;
        try {
            reply = await store.invoke('node_start', {
                id: WALLET_ID,
                exe: cfg.exe,
                cwd: '',
                port: mode === 'advanced' ? portText : '',
                peer: cfg.peer,
                mode,
                portForwarding: cfg.portForwarding,
            });
        } catch (e) {
            store.patch({
                node: { ...state.node, running: false },
                onb: { step: 'node', busy: false, error: errorText(e) },
            });
            return;
        }
        store.plain.createPromptReady = false;
        setRec('node', { running: true, peer: cfg.peer });
        if (reply === 'unlock') store.onbGoto('unlock');
        else if (reply === 'ready') await store.finishLogin('Unlocking wallet…');
        else store.onbGoto('choose');
    };

    store.submitRestore = async (phrase) => {
        if (!seedPhraseOk(phrase)) {
            onbError('restore', store.t('Seed phrase must be 12–24 words.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            await store.invoke('wallet_restore', {});
            reply = await store.invoke('wallet_mnemonic', { words: String(phrase).trim() });
        } catch (e) {
            store.plain.seedProvidedForRestore = false;
            onbError('restore', errorText(e));
            return;
        }
        if (reply === 'ready') {
            store.plain.seedProvidedForRestore = false;
            await store.finishLogin('Restoring wallet…');
        } else if (reply === 'create') {
            store.plain.createPromptReady = true;
            store.plain.seedProvidedForRestore = true;
            store.onbGoto('create');
        } else {
            onbError('restore', store.t('Unexpected node response.'));
        }
    };

    store.submitUnlock = async (password) => {
        const pw = String(password ?? '');
        if (pw === '') {
            onbError('unlock', store.t('Enter the password.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            reply = await store.invoke('wallet_password', { pw });
        } catch (e) {
            onbError('unlock', errorText(e));
            return;
        }
        if (reply === 'ready') await store.finishLogin('Unlocking wallet…');
        else onbError('unlock', store.t('Wrong password. Try again.'));
    };

    store.submitCreate = async (password, repeat) => {
        const pw = String(password ?? '');
        if (!passwordOk(pw)) {
            onbError('create', store.t('Use at least 8 characters and one uppercase letter.'));
            return;
        }
        if (pw !== String(repeat ?? '')) {
            onbError('create', store.t('Passwords do not match.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            if (!store.plain.createPromptReady) {
                await store.invoke('wallet_create', {});
                store.plain.createPromptReady = true;
            }
            reply = await store.invoke('wallet_password', { pw });
        } catch (e) {
            onbError('create', errorText(e));
            return;
        }
        if (reply === 'ready') {
            store.plain.showSeedAfterCreate = !store.plain.seedProvidedForRestore;
            store.plain.seedProvidedForRestore = false;
            await store.finishLogin('Creating wallet…', pw);
        } else {
            onbError('create', store.t('The node did not accept the password.'));
        }
    };

    // ---- login ----
    store.saveWallets = () => {
        store.saveState({
            wallets2: [{ id: WALLET_ID, label: state.wallets[0]?.label || 'Wallet' }],
            activeWid2: WALLET_ID,
            mainWid2: WALLET_ID,
        });
    };

    store.ensureDefaultChannels = (wid = WALLET_ID) => {
        const markers = {};
        const added = [];
        defaultChannels.forEach((channel, index) => {
            const key = defaultChannelSeedKey(channel, wid);
            if (store.savedState[key] === true) return;
            if (index === 0 && store.savedState[legacyDefaultChannelSeedKey(wid)] === true) {
                markers[key] = true;
                return;
            }
            if (!state.channels.some((c) => c.id === channel)) added.push(channelEntry(channel));
            markers[key] = true;
        });
        if (added.length > 0) {
            const channels = [...added, ...state.channels];
            store.patch({ channels });
            store.saveState({ channels_1: channels.map((c) => ({ ...c, pinned: false })) });
        }
        if (Object.keys(markers).length > 0) store.saveState(markers);
        return added.length > 0;
    };

    store.finishLogin = (splashText, password) =>
        store.commitActive(WALLET_ID, splashText, password);

    store.commitActive = async (wid, splashText, password) => {
        store.patch({ wallets: [{ id: WALLET_ID, label: state.wallets[0]?.label || 'Wallet' }] });
        try {
            await store.invoke('node_set_active', { id: WALLET_ID });
        } catch {
            // The login goes on without it.
        }
        let address = '';
        try {
            const reply = await store.invoke('node_address', {});
            address = typeof reply === 'string' ? reply : '';
        } catch {
            address = '';
        }
        store.saveWallets();
        const s = store.savedState;
        store.patch({
            wallet: { unlocked: true, address, seed: '', balance: null, balLoading: true },
            mining: { ...state.mining, payout: address },
            node: { ...state.node, running: true, peer: store.plain.cfg.peer },
            channels: asList(s.channels_1),
            channelMsgs: {},
            pendingMsgs: asMap(s.pending_1),
            channelSeen: asMap(s.seen_1),
        });
        const added = store.ensureDefaultChannels(wid);
        store.patch({
            activeChannel: null,
            previewChannel: null,
            splashText,
            phase: 'splash2',
            page: 'channels',
            drawer: false,
            modal: null,
            onb: { ...state.onb, busy: false, error: '' },
        });
        // The reads run beside the minimum splash time, not after it.
        const minimum = sleep(SPLASH2_MIN_MS);
        const reads = (async () => {
            const steps = [
                () => store.refreshStatus(),
                () => store.refreshBalance(),
                () => hook('loadChannels'),
                async () => {
                    if (added && state.channels.some((c) => c.id === 'varnoknews')) {
                        await hook('openChannel', 'varnoknews');
                    }
                },
            ];
            for (const step of steps) {
                try {
                    await step();
                } catch {
                    // Each read reports its own failure; the chain goes on.
                }
            }
        })();
        await Promise.all([minimum, reads]);
        if (state.phase === 'splash2') store.patch({ phase: 'app' });
        if (store.plain.showSeedAfterCreate) {
            store.plain.showSeedAfterCreate = false;
            try {
                const seed = await store.invoke('node_seed', { password });
                store.patch({ wallet: { ...state.wallet, seed: String(seed ?? '') } });
                store.openModal('seedBackup');
            } catch (e) {
                store.showToast(store.t('Could not read seed:') + ' ' + errorText(e));
            }
        }
    };

    // ---- onboarding log-out ("Forgot password?") ----
    store.forgotPasswordExit = async () => {
        store.patch({ loggingOut: true });
        try {
            await store.invoke('node_stop', {});
            await store.invoke('wallet_wipe_main', { exe: store.plain.cfg.exe });
        } catch (e) {
            const text = errorText(e);
            store.patch({
                loggingOut: false,
                node: { ...state.node, running: false },
                onb: { step: 'node', busy: false, error: text },
            });
            return text;
        }
        store.patch({ wallets: [{ id: WALLET_ID, label: 'Wallet' }] });
        store.saveWallets();
        store.saveState({ channels_1: undefined, pending_1: undefined, seen_1: undefined });
        store.plain.createPromptReady = false;
        store.plain.seedProvidedForRestore = false;
        store.plain.showSeedAfterCreate = false;
        store.patch({
            wallet: lockedWallet(),
            node: { ...state.node, running: false, peer: '', blocksLeft: 0, synced: false },
            mining: { ...state.mining, status: 'stopped', msg: '', error: '', startedAt: 0 },
            channels: [],
            channelMsgs: {},
            pendingMsgs: {},
            channelSeen: {},
            page: 'channels',
            activeChannel: null,
            previewChannel: null,
            drawer: false,
            modal: null,
            onb: { step: 'node', busy: false, error: '' },
            phase: 'onboard',
        });
        const cfg = store.plain.cfg;
        const lite = state.nodeMode === 'lite';
        try {
            await store.startNode(cfg.exe, lite ? '' : cfg.port, cfg.peer, lite, cfg.portForwarding);
        } finally {
            store.patch({ loggingOut: false });
        }
        return undefined;
    };

    // ---- status and balance polling ----
    store.refreshStatus = async () => {
        if (!state.node.running) return;
        const previous = state.node.height;
        let record;
        try {
            record = await store.invoke('node_status', {});
        } catch {
            setRec('node', { statusReliable: false, synced: false });
            return;
        }
        const next = statusFromRecord(record);
        setRec('node', next);
        if (state.phase === 'app' && previous > 0 && next.height > previous) {
            store.scanChannelsAfterNewBlock();
        }
    };

    store.refreshBalance = async () => {
        if (!state.node.running) return;
        setRec('wallet', { balLoading: true });
        let balance;
        try {
            balance = await store.invoke('node_balance', {});
        } catch (e) {
            setRec('wallet', { balLoading: false });
            store.showToast(store.t('Could not read balance:') + ' ' + errorText(e));
            return;
        }
        const changes = { wallet: { ...state.wallet, balance, balLoading: false } };
        const locked = typeof balance?.locked === 'number' ? balance.locked : 0;
        if (locked > 0) {
            const left = balance.lockedLeft;
            changes.mining = {
                ...state.mining,
                lockedRewards: locked,
                rewardUnlockLeft: typeof left === 'number' && left > 0
                    ? left : state.mining.rewardUnlockLeft,
            };
        } else if (state.mining.lockedRewards !== 0 || state.mining.rewardUnlockLeft != null) {
            changes.mining = { ...state.mining, lockedRewards: 0, rewardUnlockLeft: null };
        }
        store.patch(changes);
    };

    store.scanChannelsAfterNewBlock = async () => {
        if (store.plain.channelScanBusy || !state.node.running || state.channels.length === 0) {
            return;
        }
        store.plain.channelScanBusy = true;
        try {
            await hook('loadChannels');
        } catch {
            // A failed re-read waits for the next block.
        } finally {
            store.plain.channelScanBusy = false;
        }
    };

    const statusPeriod = () => {
        const sec = typeof state.t.blockSec === 'number' && state.t.blockSec > 0
            ? state.t.blockSec : 6;
        return Math.max(3, sec) * 1000;
    };
    function stopPolls() {
        if (polls.status !== null) timers.clearInterval(polls.status);
        if (polls.balance !== null) timers.clearInterval(polls.balance);
        polls.status = polls.balance = null;
        polls.statusPeriod = 0;
    }
    function syncPolling() {
        const active = state.phase === 'app' && state.node.running;
        if (!active) {
            if (polls.status !== null || polls.balance !== null) stopPolls();
            return;
        }
        const period = statusPeriod();
        if (polls.status === null || polls.statusPeriod !== period) {
            if (polls.status !== null) timers.clearInterval(polls.status);
            polls.statusPeriod = period;
            polls.status = timers.setInterval(() => store.refreshStatus(), period);
        }
        if (polls.balance === null) {
            polls.balance = timers.setInterval(() => store.refreshBalance(), BALANCE_POLL_MS);
        }
    }

    // ---- readiness ----
    store.syncRequiredMessage = () => store.t(
        'Check your connection and network synchronization. Wait until the node is fully synced ' +
        'before sending messages, adding channels or sending coins.');
    store.requireNodeSynchronized = () => {
        if (readyPredicate(state.node)) return true;
        const message = store.syncRequiredMessage();
        store.patch({ sendError: message });
        store.showToast(message, 'error');
        return false;
    };

    // ---- node output lines ----
    store.bindNodeEvents = async () => {
        if (store.plain.nodeEventsBound) return;
        store.plain.nodeEventsBound = true;
        try {
            await shell.listen('node://line', (event) => {
                const text = typeof event?.payload?.text === 'string' ? event.payload.text : '';
                if (typeof store.handleNodeLine === 'function') store.handleNodeLine(text);
            });
        } catch {
            // No line events then; nothing retries.
        }
    };

    return store;
}

// The page's store, over the real shell and timers.
export const store = createStore({
    doc: typeof document !== 'undefined' ? document : undefined,
});
export const tr = store.tr;
