// Removing channels from the list, their unread state and message confirmations:
// listActions(ctx) gives the store's members. The context is the one channelActions builds.
import {
    channelKey, isOwn, chatHasUnread as hasUnread, conf as confirmations
} from './channels.js';

export function listActions(ctx) {
    const { store, s, t, saveChannels, saveMap, own, updateEntry, refresh, actions: channel } = ctx;
    const actions = {};

    actions.requestRemoveChannel = (id) => {
        const cur = s();
        const entry = cur.channels.find((c) => c.id === id) ||
            (cur.previewChannel?.id === id ? cur.previewChannel : null);
        if (entry && isOwn(entry.owner, own())) {
            store.openModal('deleteOwnChannelInfo', { id, name: entry.name });
            return;
        }
        channel.removeChannel(id);
    };

    actions.confirmRemoveChannel = (id) => {
        store.closeModal();
        channel.removeChannel(id);
    };

    actions.removeChannel = (id) => {
        const cur = s();
        const entry = cur.channels.find((c) => c.id === id) || cur.previewChannel;
        const name = entry?.name || id;
        if (refresh.running) refresh.removed.add(id);
        const key = channelKey(id);
        const without = (map, k) => {
            const next = { ...map };
            delete next[k];
            return next;
        };
        const changes = {
            channels: cur.channels.filter((c) => c.id !== id),
            muted: without(cur.muted, key),
            chatThemes: without(cur.chatThemes, key),
            pins: without(cur.pins, key),
            manualUnread: without(cur.manualUnread, key),
            channelSeen: without(cur.channelSeen, id),
            channelMsgs: without(cur.channelMsgs, id),
            pendingMsgs: without(cur.pendingMsgs, id)
        };
        if (cur.activeChannel === id) changes.activeChannel = null;
        if (cur.previewChannel?.id === id) changes.previewChannel = null;
        store.patch(changes);
        saveChannels(changes.channels);
        store.saveState({
            muted: changes.muted,
            chatThemes: changes.chatThemes,
            pins: changes.pins,
            manualUnread: changes.manualUnread,
            seen_1: changes.channelSeen,
            pending_1: changes.pendingMsgs
        });
        store.showToast(t('Deleted from your list') + ' #' + name);
    };

    actions.chatHasUnread = (kind, id) => {
        const entry = s().channels.find((c) => c.id === id);
        return hasUnread(entry, s().manualUnread[channelKey(id)]);
    };

    actions.markRead = (kind, id) => {
        const key = channelKey(id);
        if (s().manualUnread[key]) {
            const manualUnread = { ...s().manualUnread };
            delete manualUnread[key];
            store.patch({ manualUnread });
            saveMap('manualUnread', manualUnread);
        }
        updateEntry(id, { unread: 0 });
    };

    actions.conf = (message) => confirmations(message, s().node.height);

    return actions;
}
