// The interface's starting state: initialState() (observed), initialPlain() (not observed), the
// records that a reset puts back (initialTweaks, initialMining, lockedWallet, stoppedNode), a new
// list entry channelEntry(id), and the readers of saved values (isRecord, asList, asMap).
import { WALLET_ID, DEFAULT_PORT, DEFAULT_POOL } from '../constants.js';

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
        // The node's open wallet question as its last answer named it: 'choice', 'mnemonic',
        // 'unlock', 'create' (a new wallet's password), 'create-restored' (the password for a
        // restored phrase); '' when not known.
        prompt: '',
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

export const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
export const asList = (v) => (Array.isArray(v) ? v : []);
export const asMap = (v) => (isRecord(v) ? v : {});
