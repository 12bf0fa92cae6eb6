// The node's status and the wallet's balance, read on their own timers while the application
// is shown: pollingActions(core) gives the reads; pollSync(core) gives the function that starts,
// re-times or stops the timers after each change of the state.
import { errorText } from '../helpers.js';
import { statusFromRecord } from '../status.js';
import { BALANCE_POLL_MS } from '../constants.js';

export function pollingActions(core) {
    const { store, setRec } = core;
    const s = () => store.get();
    const actions = {};

    actions.refreshStatus = async () => {
        if (!s().node.running) return;
        const previous = s().node.height;
        let record;
        try {
            record = await store.invoke('node_status', {});
        } catch {
            setRec('node', { statusReliable: false, synced: false });
            return;
        }
        const next = statusFromRecord(record);
        setRec('node', next);
        if (s().phase === 'app' && previous > 0 && next.height > previous) {
            store.scanChannelsAfterNewBlock();
        }
    };

    actions.refreshBalance = async () => {
        if (!s().node.running) return;
        setRec('wallet', { balLoading: true });
        let balance;
        try {
            balance = await store.invoke('node_balance', {});
        } catch (e) {
            setRec('wallet', { balLoading: false });
            store.showToast(store.t('Could not read balance:') + ' ' + errorText(e));
            return;
        }
        const changes = { wallet: { ...s().wallet, balance, balLoading: false } };
        const locked = typeof balance?.locked === 'number' ? balance.locked : 0;
        if (locked > 0) {
            const left = balance.lockedLeft;
            changes.mining = {
                ...s().mining,
                lockedRewards: locked,
                rewardUnlockLeft: typeof left === 'number' && left > 0
                    ? left : s().mining.rewardUnlockLeft,
            };
        } else if (s().mining.lockedRewards !== 0 || s().mining.rewardUnlockLeft != null) {
            changes.mining = { ...s().mining, lockedRewards: 0, rewardUnlockLeft: null };
        }
        store.patch(changes);
    };

    actions.scanChannelsAfterNewBlock = async () => {
        if (store.plain.channelScanBusy || !s().node.running || s().channels.length === 0) {
            return;
        }
        store.plain.channelScanBusy = true;
        try {
            await store.loadChannels();
        } catch {
            // A failed re-read waits for the next block.
        } finally {
            store.plain.channelScanBusy = false;
        }
    };

    return actions;
}

export function pollSync(core) {
    const { store, timers } = core;
    const s = () => store.get();
    const polls = { status: null, balance: null, statusPeriod: 0 };

    const statusPeriod = () => {
        const sec = s().t.blockSec;
        return Math.max(3, typeof sec === 'number' && sec > 0 ? sec : 6) * 1000;
    };
    function stopPolls() {
        if (polls.status !== null) timers.clearInterval(polls.status);
        if (polls.balance !== null) timers.clearInterval(polls.balance);
        polls.status = polls.balance = null;
        polls.statusPeriod = 0;
    }
    function syncPolling() {
        const active = s().phase === 'app' && s().node.running;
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

    return syncPolling;
}
