// Store actions of the settings page: node stop, node mode, seed display, log-out, history.
import { parseWalletOp, HISTORY_TABS, LIMIT_MIN, LIMIT_MAX } from './history.js';
import { errorText, friendlyNodeError } from '../helpers.js';
import { loggedOutChanges } from '../store/logout.js';

export const LOGOUT_SETTLE_MS = 600;

export function settingsActions(store) {
    const s = () => store.get();
    const t = (text) => store.t(text);
    const plain = store.plain;
    const actions = {};

    const miningStopped = (extra = {}) => ({ ...s().mining, status: 'stopped', msg: '', ...extra });

    actions.nodeStopAction = async () => {
        try {
            await store.invoke('node_stop', {});
        } catch {
            // The interface goes to the start screen either way.
        }
        store.patch({
            node: { ...s().node, running: false, peer: '' },
            mining: miningStopped(),
            wallet: { ...s().wallet, unlocked: false, balance: null },
            onb: { step: 'node', busy: false, error: '' },
            phase: 'onboard'
        });
        store.showToast(t('Node stopped. Start it again to reconnect.'), 'error');
    };

    actions.changeNodeMode = async (mode) => {
        if (mode !== 'lite' && mode !== 'advanced') return;
        const previous = s().nodeMode;
        store.patch({ nodeMode: mode });
        plain.nodeModeChosen = true;
        store.saveState({ nodeMode: mode });
        if (previous === mode) {
            store.showToast(t('Node mode is already selected.'), 'info');
            return;
        }
        const status = s().mining.status;
        if (status === 'running' || status === 'starting') {
            try {
                await store.stopMining();
            } catch {
                // The node is stopped anyway.
            }
        }
        try {
            await store.invoke('node_stop', {});
        } catch {
            // Ignored: the node is started again below or from the start screen.
        }
        store.patch({
            node: { ...s().node, running: false, peer: '', blocksLeft: 0, synced: false },
            mining: miningStopped({ startedAt: 0 }),
            wallet: { ...s().wallet, unlocked: false, balance: null },
            phase: 'onboard'
        });
        if (mode === 'lite') {
            store.showToast(t('Node mode changed. Starting Lite wallet node…'), 'info');
            await store.startNode(plain.cfg.exe, '', plain.cfg.peer, true);
        } else {
            store.patch({ onb: { step: 'node', busy: false, error: '' } });
            store.showToast(t('Node mode changed. Start the node again to apply it.'), 'info');
        }
    };

    actions.revealSeed = async (password, dialog = 'seedShow') => {
        try {
            const seed = await store.invoke('node_seed', { password });
            store.patch({ wallet: { ...s().wallet, seed: String(seed ?? '') } });
            store.openModal(dialog);
            return undefined;
        } catch (e) {
            return friendlyNodeError(e, t);
        }
    };

    // A failure of node_stop or wallet_wipe_main is reported (the error text is returned and
    // shown) and the page stays; only a complete log-out leaves for the start screen.
    actions.logout = async () => {
        store.patch({ loggingOut: true });
        let stopped = false;
        try {
            await store.invoke('node_stop', {});
            stopped = true;
            await store.invoke('wallet_wipe_main', { exe: plain.cfg.exe });
        } catch (e) {
            const text = errorText(e);
            const changes = { loggingOut: false };
            if (stopped) {
                changes.node = { ...s().node, running: false, peer: '' };
                changes.mining = miningStopped();
            }
            store.patch(changes);
            store.showToast(text, 'error');
            return text;
        }
        await new Promise((resolve) => store.later(resolve, LOGOUT_SETTLE_MS));
        store.patch({ loggingOut: false, wallets: [{ id: 1, label: 'Wallet' }] });
        store.saveWallets();
        store.saveState({
            channels_1: undefined, pending_1: undefined, seen_1: undefined, seedBackupPending: undefined,
        });
        store.patch(loggedOutChanges(s()));
        // The dictionary has no Russian text for this one: it stays English.
        store.showToast('Wallet removed. Start the node to create or restore a wallet.', 'error');
        return undefined;
    };

    // ---- operations history ----
    actions.refreshOps = async () => {
        const cur = s();
        if (!cur.node.running) {
            store.patch({ historyState: { items: [], loading: false, error: '' } });
            return;
        }
        const tab = cur.historyTab;
        store.patch({ historyState: { ...cur.historyState, loading: true, error: '' } });
        try {
            const texts = await store.invoke('node_wallet_ops', { tab, limit: cur.historyLimit });
            const items = (Array.isArray(texts) ? texts : []).map((text, i) => parseWalletOp(text, i, tab, t));
            store.patch({ historyState: { items, loading: false, error: '' } });
        } catch (e) {
            store.patch({ historyState: { items: [], loading: false, error: '' } });
            store.showToast(t('Could not load operations:') + ' ' + errorText(e));
        }
    };

    actions.setHistoryTab = (tab) => {
        if (!HISTORY_TABS.includes(tab) || tab === s().historyTab) return;
        store.patch({ historyTab: tab });
        actions.refreshOps();
    };

    actions.setHistoryLimit = (n) => {
        const v = Math.min(Math.max(Math.trunc(Number(n)) || LIMIT_MIN, LIMIT_MIN), LIMIT_MAX);
        store.patch({ historyLimit: v });
    };

    return actions;
}
