// The saved state: the two blobs read at start-up and written 120 ms after the last save of
// each, and the store filled from them. savedStateActions(core) gives the store's members.
import { encodeBlob, decodeBlob, isChatsKey, SETTINGS_BLOB, CHATS_BLOB } from '../blob.js';
import { errorText } from '../helpers.js';
import { WALLET_ID, DEFAULT_PORT, SAVE_DEBOUNCE_MS } from '../constants.js';
import { initialTweaks, isRecord, asList, asMap } from './state.js';

export function savedStateActions(core) {
    const { store, timers, setLang } = core;
    const s = () => store.get();
    const blobTimers = { [SETTINGS_BLOB]: null, [CHATS_BLOB]: null };
    const actions = {};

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
    // `flush`: written at once, for a value that must outlive a crash right after it.
    actions.saveState = (record, { flush = false } = {}) => {
        const touched = new Set();
        for (const [key, value] of Object.entries(record)) {
            if (value === undefined) delete store.savedState[key];
            else store.savedState[key] = value;
            touched.add(isChatsKey(key) ? CHATS_BLOB : SETTINGS_BLOB);
        }
        for (const name of touched) {
            if (blobTimers[name] !== null) timers.clearTimeout(blobTimers[name]);
            if (flush) writeBlob(name);
            else blobTimers[name] = timers.setTimeout(() => writeBlob(name), SAVE_DEBOUNCE_MS);
        }
    };

    actions.loadSavedState = async () => {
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

    actions.hydrate = async () => {
        await store.loadSavedState();
        const saved = store.savedState;
        const changes = {};
        changes.t = { ...initialTweaks(), ...asMap(saved.tweaks), privateOn: false };
        const firstWallet = asList(saved.wallets2)[0];
        const label = isRecord(firstWallet) && typeof firstWallet.label === 'string' &&
            firstWallet.label !== '' ? firstWallet.label : 'Wallet';
        changes.wallets = [{ id: WALLET_ID, label }];
        changes.activeWid = WALLET_ID;
        changes.mainWid = WALLET_ID;
        changes.channels = asList(saved.channels_1);
        changes.pendingMsgs = asMap(saved.pending_1);
        changes.channelSeen = asMap(saved.seen_1);
        changes.recents = asList(saved.recents);
        changes.chatThemes = asMap(saved.chatThemes);
        changes.muted = asMap(saved.muted);
        changes.pins = asMap(saved.pins);
        changes.manualUnread = asMap(saved.manualUnread);
        changes.sidebarMode = saved.sidebarMode === 'rail' ? 'rail' : 'full';
        changes.sidebarWidth = typeof saved.sidebarWidth === 'number' && saved.sidebarWidth !== 0
            ? saved.sidebarWidth : 332;
        if (isRecord(saved.cfg)) {
            const c = saved.cfg;
            store.plain.cfg = {
                exe: typeof c.exe === 'string' ? c.exe : '',
                port: typeof c.port === 'string' && c.port !== '' ? c.port : DEFAULT_PORT,
                peer: typeof c.peer === 'string' ? c.peer : '',
                portForwarding: typeof c.portForwarding === 'boolean' ? c.portForwarding : true,
            };
        }
        let lang = s().lang;
        if (saved.nodeMode === 'advanced' || saved.nodeMode === 'lite') {
            changes.nodeMode = saved.nodeMode;
            store.plain.nodeModeChosen = true;
        } else {
            changes.nodeMode = 'lite';
            store.plain.nodeModeChosen = false;
            lang = 'en';
        }
        if (isRecord(saved.mining)) {
            const m = saved.mining;
            const mining = { ...s().mining, mode: m.mode === 'solo' ? 'solo' : 'pool' };
            for (const key of ['pool', 'payout', 'threads']) {
                if (m[key] !== undefined && m[key] !== null && m[key] !== '' && m[key] !== 0) {
                    mining[key] = m[key];
                }
            }
            changes.mining = mining;
        }
        if (saved.lang === 'en' || saved.lang === 'ru') lang = saved.lang;
        store.patch(changes);
        setLang(lang);
        store.applyAccent();
    };

    return actions;
}
