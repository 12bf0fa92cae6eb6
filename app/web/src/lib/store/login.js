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

    actions.commitActive = async (wid, splashText, password) => {
        store.patch({ wallets: [{ id: WALLET_ID, label: s().wallets[0]?.label || 'Wallet' }] });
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
        // The reads run beside the minimum splash time, not after it.
        const minimum = sleep(SPLASH2_MIN_MS);
        const reads = (async () => {
            const steps = [
                () => store.refreshStatus(),
                () => store.refreshBalance(),
                () => store.loadChannels(),
                async () => {
                    if (added && s().channels.some((c) => c.id === 'varnoknews')) {
                        await store.openChannel('varnoknews');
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
        if (s().phase === 'splash2') store.patch({ phase: 'app' });
        if (store.plain.showSeedAfterCreate) {
            store.plain.showSeedAfterCreate = false;
            try {
                const seed = await store.invoke('node_seed', { password });
                store.patch({ wallet: { ...s().wallet, seed: String(seed ?? '') } });
                store.openModal('seedBackup');
            } catch (e) {
                store.showToast(store.t('Could not read seed:') + ' ' + errorText(e));
            }
        }
    };

    return actions;
}
