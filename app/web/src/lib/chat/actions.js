// Store actions of the channels: reading, following, removing, unread state, posting, search
// and the per-channel preferences, installed on every store by createStore (store.js). Each
// step is a module (refresh.js, open.js, list.js, post.js, sidebar.js) whose function takes
// the context built here: the store, the clocks, the shared helpers, the refresh in progress
// and `actions`, the whole set (a step calls another's actions through it).
import { CHANNEL_NAME, savedEntry } from './channels.js';
import { refreshActions } from './refresh.js';
import { openActions } from './open.js';
import { listActions } from './list.js';
import { postActions } from './post.js';
import { sidebarActions } from './sidebar.js';

export function channelActions(store, { now = () => Date.now(), random = Math.random } = {}) {
    const s = () => store.get();
    const t = (text) => store.t(text);
    // Ids removed while a list refresh runs, so that the refresh does not bring them back.
    const refresh = { running: false, removed: new Set() };

    const saveChannels = (list = s().channels) => store.saveState({ channels_1: list.map(savedEntry) });
    const saveMap = (key, value) => store.saveState({ [key]: value });
    const own = () => s().wallet.address;
    const raiseHeight = (tip) => {
        if (typeof tip === 'number' && tip > s().node.height) {
            store.patch({ node: { ...s().node, height: tip } });
        }
    };
    const updateEntry = (id, changes) => {
        const channels = s().channels.map((c) => (c.id === id ? { ...c, ...changes } : c));
        store.patch({ channels });
        saveChannels(channels);
    };
    const closeSearchIfOpen = () => {
        if (s().chatSearch) store.patch({ chatSearch: null, q: '' });
    };

    const actions = {};
    const ctx = {
        store, s, t, now, random, saveChannels, saveMap, own, raiseHeight, updateEntry,
        closeSearchIfOpen, refresh, actions,
    };
    for (const step of [refreshActions, openActions, listActions, postActions, sidebarActions]) {
        Object.assign(actions, step(ctx));
    }
    return actions;
}

/** Whether a typed channel name may be created. */
export function channelNameValid(name) {
    return CHANNEL_NAME.test(name);
}
