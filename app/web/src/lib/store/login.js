// The login once the node holds an open wallet: the wallet list, the default channels, the
// splash with its first reads, then the application. loginActions(core) gives the members.
import { errorText } from '../helpers.js';
import {
    WALLET_ID, defaultChannels, defaultChannelSeedKey, legacyDefaultChannelSeedKey, SPLASH2_MIN_MS,
} from '../constants.js';
import { channelEntry, asList, asMap } from './state.js';

export function loginActions(core) {
    const { store, sleep } = core;
    const s = () => store.get();
    const actions = {};

    actions.saveWallets = () => {
        store.saveState({
            wallets2: [{ id: WALLET_ID, label: s().wallets[0]?.label || 'Wallet' }],
            activeWid2: WALLET_ID,
            mainWid2: WALLET_ID,
        });
    };

    actions.ensureDefaultChannels = (wid = WALLET_ID) => {
        const markers = {};
        const added = [];
        defaultChannels.forEach((channel, index) => {
            const key = defaultChannelSeedKey(channel, wid);
            if (store.savedState[key] === true) return;
            if (index === 0 && store.savedState[legacyDefaultChannelSeedKey(wid)] === true) {
                markers[key] = true;
                return;
            }
            if (!s().channels.some((c) => c.id === channel)) added.push(channelEntry(channel));
            markers[key] = true;
        });
        if (added.length > 0) {
            const channels = [...added, ...s().channels];
            store.patch({ channels });
            store.saveState({ channels_1: channels.map((c) => ({ ...c, pinned: false })) });
        }
        if (Object.keys(markers).length > 0) store.saveState(markers);
        return added.length > 0;
    };

    actions.finishLogin = (splashText, password) =>
        store.commitActive(WALLET_ID, splashText, password);

    // The open wallet's address; an empty one when the node gives none.
    const readAddress = async () => {
        try {
            const reply = await store.invoke('node_address', {});
            return typeof reply === 'string' ? reply : '';
        } catch {
            return '';
        }
    };
    const activate = async () => {
        try {
            await store.invoke('node_set_active', { id: WALLET_ID });
        } catch {
            // The login goes on without it.
        }
    };

    // The wallet as open in the store, its channels from the saved state and the splash of
    // the login; true when the default channels were added now.
    const enterWallet = (wid, address, splashText) => {
        store.saveWallets();
        const saved = store.savedState;
        store.patch({
            wallet: { unlocked: true, address, seed: '', balance: null, balLoading: true },
            mining: { ...s().mining, payout: address },
            node: { ...s().node, running: true, peer: store.plain.cfg.peer },
            channels: asList(saved.channels_1),
            channelMsgs: {},
            pendingMsgs: asMap(saved.pending_1),
            channelSeen: asMap(saved.seen_1),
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
            onb: { ...s().onb, busy: false, error: '' },
        });
        return added;
    };

    // Each read reports its own failure; the chain goes on.
    const readInTurn = async (steps) => {
        for (const step of steps) {
            try {
                await step();
            } catch {
                // reported by the read itself
            }
        }
    };

    // The phrase of a new wallet, read with its password and shown in the backup dialog; the
    // backup counts as pending until the user confirms it.
    const showSeedBackup = async (password) => {
        // On disk before the words show: a crash of the page right after must not lose it.
        store.saveState({ seedBackupPending: true }, { flush: true });
        try {
            const seed = await store.invoke('node_seed', { password });
            store.patch({ wallet: { ...s().wallet, seed: String(seed ?? '') } });
            store.openModal('seedBackup');
        } catch (e) {
            store.showToast(store.t('Could not read seed:') + ' ' + errorText(e));
        }
    };
    const backupPending = () => store.savedState.seedBackupPending === true;

    actions.confirmSeedBackup = () => {
        store.saveState({ seedBackupPending: undefined });
        store.closeModal();
    };

    actions.commitActive = async (wid, splashText, password) => {
        store.patch({ wallets: [{ id: WALLET_ID, label: s().wallets[0]?.label || 'Wallet' }] });
        await activate();
        const address = await readAddress();
        const added = enterWallet(wid, address, splashText);
        // The reads run beside the minimum splash time, not after it.
        const minimum = sleep(SPLASH2_MIN_MS);
        const reads = readInTurn([
            () => store.refreshStatus(),
            () => store.refreshBalance(),
            () => store.loadChannels(),
            async () => {
                if (added && s().channels.some((c) => c.id === 'varnoknews')) {
                    await store.openChannel('varnoknews');
                }
            },
        ]);
        await Promise.all([minimum, reads]);
        if (s().phase === 'splash2') store.patch({ phase: 'app' });
        if (store.plain.showSeedAfterCreate) {
            store.plain.showSeedAfterCreate = false;
            await showSeedBackup(password);
        } else if (backupPending() && typeof password === 'string' && password !== '') {
            // An unlock with the backup still unconfirmed: the phrase again.
            await showSeedBackup(password);
        }
    };

    // A page loaded again over an open wallet (`point` from resumePoint): the application at
    // once, with the miner as the node reports it; nothing is started, stopped or answered.
    actions.resumeLogin = async (point) => {
        store.patch({ wallets: [{ id: WALLET_ID, label: s().wallets[0]?.label || 'Wallet' }] });
        if (point.activate) await activate();
        const address = await readAddress();
        enterWallet(WALLET_ID, address, 'Reconnecting to the node…');
        if (point.mining) {
            const solo = point.mining === 'solo';
            store.patch({
                mining: {
                    ...s().mining,
                    mode: point.mining,
                    status: 'running',
                    msg: solo ? 'Solo mining is running.' : 'Pool mining is running.',
                    startedAt: Date.now(),
                    hashrate: { hps: 0, threads: s().mining.threads, uptime: 0, loading: false, at: '' },
                },
            });
        }
        await readInTurn([() => store.refreshStatus(), () => store.refreshBalance()]);
        if (s().phase === 'splash2') store.patch({ phase: 'app' });
        // The password is not known here: the backup dialog asks for it first.
        if (backupPending()) store.openModal('seedConfirm', { backup: true });
        await readInTurn([() => store.loadChannels()]);
    };

    return actions;
}
