// Puts the actions of the four pages on a store, once per store.
import { channelActions } from '../chat/actions.js';
import { walletActions } from '../wallet/actions.js';
import { miningActions } from '../mining/actions.js';
import { settingsActions } from '../settings/actions.js';

const installed = new WeakSet();

export function installPageActions(store, opts = {}) {
    if (installed.has(store)) return store;
    installed.add(store);
    store.extend(channelActions(store, opts));
    store.extend(walletActions(store, opts));
    store.extend(miningActions(store, opts));
    store.extend(settingsActions(store, opts));
    return store;
}
