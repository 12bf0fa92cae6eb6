// The log-out from the start screen ("Forgot password?"): logoutActions(core) gives the
// member. loggedOutChanges(state, ...) is the state change of every log-out.
import { errorText } from '../helpers.js';
import { WALLET_ID } from '../constants.js';
import { lockedWallet } from './state.js';

// The state after a log-out: no wallet, no channels, a stopped node and miner, the node step of
// the start screen. `node` and `mining` hold what a caller changes in those records beyond that.
export function loggedOutChanges(state, { node = {}, mining = {} } = {}) {
    return {
        wallet: lockedWallet(),
        node: { ...state.node, running: false, peer: '', ...node },
        mining: { ...state.mining, status: 'stopped', msg: '', ...mining },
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
    };
}

export function logoutActions(core) {
    const { store } = core;
    const s = () => store.get();
    const actions = {};

    actions.forgotPasswordExit = async () => {
        store.patch({ loggingOut: true });
        try {
            await store.invoke('node_stop', {});
            await store.invoke('wallet_wipe_main', { exe: store.plain.cfg.exe });
        } catch (e) {
            const text = errorText(e);
            store.patch({
                loggingOut: false,
                node: { ...s().node, running: false },
                onb: { step: 'node', busy: false, error: text },
            });
            return text;
        }
        store.patch({ wallets: [{ id: WALLET_ID, label: 'Wallet' }] });
        store.saveWallets();
        store.saveState({
            channels_1: undefined, pending_1: undefined, seen_1: undefined, seedBackupPending: undefined,
        });
        store.plain.prompt = '';
        store.plain.seedProvidedForRestore = false;
        store.plain.showSeedAfterCreate = false;
        store.patch(loggedOutChanges(s(), {
            node: { blocksLeft: 0, synced: false },
            mining: { error: '', startedAt: 0 },
        }));
        const cfg = store.plain.cfg;
        const lite = s().nodeMode === 'lite';
        try {
            await store.startNode(cfg.exe, lite ? '' : cfg.port, cfg.peer, lite, cfg.portForwarding);
        } finally {
            store.patch({ loggingOut: false });
        }
        return undefined;
    };

    return actions;
}
