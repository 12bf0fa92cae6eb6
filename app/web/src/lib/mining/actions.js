// Store actions of the mining page: start, stop, hash rate reading and found-block lines.
import { clampThreads, miningAfterLine, poolArgs } from './mining.js';
import { friendlyNodeError } from '../helpers.js';

const localTime = (ms) => new Date(ms).toLocaleTimeString();
const localDateTime = (ms) => new Date(ms).toLocaleString();

export function miningActions(store, { now = () => Date.now() } = {}) {
    const s = () => store.get();
    const t = (text) => store.t(text);
    const setRec = (changes) => store.patch({ mining: { ...s().mining, ...changes } });
    const stoppedState = (msg) => ({
        status: 'stopped', msg, startedAt: 0, hashrate: { ...s().mining.hashrate, hps: 0, uptime: 0, loading: false }
    });
    const actions = {};

    actions.setMining = (next) => {
        const mining = typeof next === 'function' ? next(s().mining) : { ...s().mining, ...next };
        store.patch({ mining });
        const { mode, pool, payout, threads } = mining;
        store.saveState({ mining: { mode, pool, payout, threads } });
    };

    actions.startMining = async () => {
        if (!store.requireNodeSynchronized()) return;
        const cur = s();
        if (cur.nodeMode !== 'advanced') {
            store.showToast(t('Mining is available only in Advanced node mode. Open Settings → Node and switch ' +
                'to Advanced node if you want to try mining.'));
            return;
        }
        if (!cur.node.running || !cur.wallet.unlocked) {
            store.showToast(t('Start the node and unlock the wallet first.'));
            return;
        }
        const threads = clampThreads(cur.mining.threads || 1);
        const solo = cur.mining.mode === 'solo';
        setRec({ status: 'starting', msg: solo ? 'Starting solo mining…' : 'Connecting to the pool…' });
        try {
            if (solo) await store.invoke('mining_start_solo', { threads });
            else await store.invoke('mining_start', poolArgs(cur.mining.pool, cur.mining.payout, cur.wallet.address, threads));
        } catch (e) {
            setRec(stoppedState(''));
            store.showToast(friendlyNodeError(e, t));
            return;
        }
        setRec({
            status: 'running',
            msg: solo ? 'Solo mining is running.' : 'Pool mining is running.',
            startedAt: now(),
            hashrate: { hps: 0, threads, uptime: 0, loading: false, at: '' }
        });
    };

    actions.stopMining = async () => {
        setRec({ status: 'stopping', msg: 'Stopping miner…' });
        try {
            const reply = await store.invoke('mining_stop', {});
            setRec(stoppedState(String(reply ?? '') || 'Mining is not running.'));
        } catch (e) {
            setRec(stoppedState(''));
            store.showToast(friendlyNodeError(e, t));
        }
    };

    actions.showMiningHashrate = async () => {
        const cur = s().mining;
        if (cur.status !== 'running') {
            store.showToast(t('Mining is not running.'));
            return;
        }
        setRec({ hashrate: { ...cur.hashrate, loading: true } });
        const since = () => (s().mining.startedAt ? Math.floor((now() - s().mining.startedAt) / 1000) : 0);
        if (cur.mode !== 'solo') {
            setRec({
                msg: 'Pool worker is running. Exact hashrate, shares and rewards are shown on the pool website.',
                hashrate: { hps: 0, threads: cur.threads, uptime: since(), loading: false, at: localTime(now()) }
            });
            return;
        }
        try {
            const info = await store.invoke('mining_solo_hashrate', {});
            const num = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
            const uptime = num(info?.uptime) || since();
            setRec({ hashrate: { hps: num(info?.hps), threads: num(info?.threads), uptime, loading: false, at: localTime(now()) } });
        } catch (e) {
            setRec({ hashrate: { ...s().mining.hashrate, loading: false } });
            store.showToast(friendlyNodeError(e, t));
        }
    };
    actions.showSoloHashrate = actions.showMiningHashrate;

    actions.handleNodeLine = (text) => {
        const cur = s();
        const next = miningAfterLine(cur.mining, text, {
            nodeHeight: cur.node.height,
            balance: cur.wallet.balance,
            at: () => localDateTime(now())
        });
        if (!next) return;
        store.patch({ mining: next });
        store.showToast(t('Solo block found!') + ' #' + next.lastBlock.height, 'success');
        store.refreshStatus();
        store.refreshBalance();
    };

    return actions;
}
