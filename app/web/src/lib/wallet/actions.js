// Store actions of the wallet page: transfer checks and sending, the recent list, lookup by hash.
import {
    validateCoinTransfer as check, stripHexPrefix, normalizeDecimal, balanceAfterSend, HEX64
} from './amounts.js';
import { txsFromRows, txFromDetail, recentLimit, shownAfterRead, moreShown, TX_MAX } from './txs.js';
import { errorText, friendlyNodeError } from '../helpers.js';

export function walletActions(store, { now = () => Date.now() } = {}) {
    const s = () => store.get();
    const t = (text) => store.t(text);
    const actions = {};

    actions.validateCoinTransfer = (to, amount, fee) => {
        const error = check(to, amount, fee, {
            ready: store.nodeReadyForActions(),
            syncMessage: store.syncRequiredMessage(),
            available: s().wallet.balance?.available
        });
        return error === null ? null : t(error);
    };

    actions.sendCoins = async (to, amount, fee, password) => {
        const error = actions.validateCoinTransfer(to, amount, fee);
        if (error) return { error };
        if (String(password ?? '') === '') return { error: t('Enter the wallet password.') };
        const args = {
            to: stripHexPrefix(to),
            amount: normalizeDecimal(amount),
            fee: normalizeDecimal(fee) || '0',
            password
        };
        try {
            await store.invoke('node_send_coins', args);
        } catch (e) {
            return { error: friendlyNodeError(e, t) };
        }
        const balance = s().wallet.balance;
        if (balance) store.patch({ wallet: { ...s().wallet, balance: balanceAfterSend(balance, args.amount) } });
        store.refreshBalance();
        return { hash: '' };
    };

    actions.refreshTxs = async () => {
        const cur = s();
        const address = cur.wallet.address;
        if (!cur.node.running || !address) {
            store.plain.txAll = [];
            store.patch({ txLoading: false, txError: t('Start the node and unlock the wallet first.'), txShown: 0 });
            return;
        }
        const limit = recentLimit(cur.txShown);
        store.patch({ txLoading: true, txError: '' });
        try {
            const rows = await store.invoke('node_tx_recent', { address, limit });
            const items = txsFromRows(Array.isArray(rows) ? rows : [], now());
            store.plain.txAll = items;
            store.patch({ txShown: shownAfterRead(limit, items.length), txLoading: false });
        } catch (e) {
            const text = errorText(e) || t('Failed to load transactions.');
            store.patch({ txError: text, txLoading: false });
            store.showToast(text);
        }
    };

    actions.moreTxs = async () => {
        store.patch({ txShown: moreShown(s().txShown) });
        await actions.refreshTxs();
    };

    actions.allTxs = () => store.plain.txAll.slice(0, s().txShown);

    actions.findTx = async (text) => {
        const hash = stripHexPrefix(text);
        if (!HEX64.test(hash)) return { error: t('Invalid hash format. Expected 64 hex characters.') };
        if (!s().node.running) return { error: t('Start the node first.') };
        try {
            const detail = await store.invoke('node_tx_find', { hash });
            return { tx: txFromDetail(detail || {}) };
        } catch (e) {
            return { error: t(errorText(e) || 'Transaction not found.') };
        }
    };

    return actions;
}

export { TX_MAX };
