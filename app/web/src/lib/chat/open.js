// Opening a channel, looking at one from the network, and following it: openActions(ctx)
// gives the store's members. The context is the one channelActions (actions.js) builds.
import {
    READ_ROWS, channelKey, lower, newEntry, matchPending, rowsToMessages, newestHeight, ownerAfterRead
} from './channels.js';
import { errorText } from '../helpers.js';

export function openActions(ctx) {
    const {
        store, s, t, now, saveChannels, saveMap, raiseHeight, updateEntry, closeSearchIfOpen,
        actions: channel,
    } = ctx;
    const actions = {};

    actions.isChannelSubscribed = (id) => s().channels.some((c) => c.id === id);

    actions.openChannel = async (id) => {
        closeSearchIfOpen();
        store.patch({ previewChannel: null, activeChannel: id, page: 'channels', sendError: '' });
        let channels = s().channels;
        if (!channels.some((c) => c.id === id)) {
            channels = [...channels, newEntry(id)];
        }
        channels = channels.map((c) => (c.id === id ? { ...c, unread: 0 } : c));
        store.patch({ channels });
        saveChannels(channels);
        const mark = channelKey(id);
        if (s().manualUnread[mark]) {
            const manualUnread = { ...s().manualUnread };
            delete manualUnread[mark];
            store.patch({ manualUnread });
            saveMap('manualUnread', manualUnread);
        }
        store.patch({ channelChecking: true });
        try {
            const read = await store.invoke('node_read_channel', { name: id, n: READ_ROWS });
            raiseHeight(read?.tip);
            const rows = Array.isArray(read?.rows) ? read.rows : [];
            const fromRows = rowsToMessages(rows, now());
            const cur = s();
            const pending = cur.pendingMsgs[id] || [];
            const kept = matchPending(pending, rows);
            if (kept.length !== pending.length) {
                const pendingMsgs = { ...cur.pendingMsgs, [id]: kept };
                store.patch({ pendingMsgs });
                saveMap('pending_1', pendingMsgs);
            }
            const list = [...fromRows, ...kept];
            const seenOld = s().channelSeen[id];
            const top = newestHeight(rows);
            const seen = typeof seenOld === 'number' ? Math.max(seenOld, top) : top;
            const channelSeen = { ...s().channelSeen, [id]: seen };
            store.patch({ channelMsgs: { ...s().channelMsgs, [id]: list }, channelSeen });
            saveMap('seen_1', channelSeen);
            const entry = s().channels.find((c) => c.id === id);
            if (entry) {
                const changes = { owner: ownerAfterRead(rows, entry.owner, true) };
                const last = list[list.length - 1];
                if (last) {
                    changes.lastText = last.text;
                    changes.lastTs = last.ts;
                    changes.lastAuthor = lower(last.author);
                }
                updateEntry(id, changes);
            }
        } catch (e) {
            if (!s().channelMsgs[id]) store.patch({ channelMsgs: { ...s().channelMsgs, [id]: [] } });
            store.showToast(t('Could not load') + ' #' + id + ': ' + errorText(e));
        } finally {
            if (s().activeChannel === id) store.patch({ channelChecking: false });
        }
    };

    actions.openNetworkChannelPreview = async (name) => {
        const id = lower(name).trim();
        if (!id) return;
        if (channel.isChannelSubscribed(id)) {
            channel.openSearchChannel(id);
            return;
        }
        closeSearchIfOpen();
        store.patch({
            activeChannel: id,
            page: 'channels',
            searchActive: false,
            chatSearch: null,
            sendError: '',
            previewChannel: newEntry(id),
            channelChecking: true
        });
        try {
            const read = await store.invoke('node_read_channel', { name: id, n: READ_ROWS });
            raiseHeight(read?.tip);
            const rows = Array.isArray(read?.rows) ? read.rows : [];
            const list = rowsToMessages(rows, now());
            const changes = { channelMsgs: { ...s().channelMsgs, [id]: list } };
            const top = newestHeight(rows);
            if (top > 0) {
                const old = s().channelSeen[id];
                changes.channelSeen = { ...s().channelSeen, [id]: typeof old === 'number' ? Math.max(old, top) : top };
            }
            const preview = s().previewChannel;
            if (preview && preview.id === id) {
                const last = list[list.length - 1];
                changes.previewChannel = {
                    ...preview,
                    owner: ownerAfterRead(rows, preview.owner, true),
                    ...(last ? { lastText: last.text, lastTs: last.ts, lastAuthor: lower(last.author) } : {})
                };
            }
            store.patch(changes);
            if (changes.channelSeen) saveMap('seen_1', changes.channelSeen);
        } catch (e) {
            if (!s().channelMsgs[id]) store.patch({ channelMsgs: { ...s().channelMsgs, [id]: [] } });
            store.showToast(t('Could not load') + ' #' + id + ': ' + errorText(e));
        } finally {
            if (s().activeChannel === id) store.patch({ channelChecking: false });
        }
    };

    actions.addOpenedChannel = async () => {
        const preview = s().previewChannel;
        if (!preview) return;
        if (!store.requireNodeSynchronized()) return;
        if (!channel.isChannelSubscribed(preview.id)) {
            const channels = [...s().channels, {
                ...newEntry(preview.id),
                owner: preview.owner || 'free',
                lastText: preview.lastText || '',
                lastTs: preview.lastTs || 0,
                lastAuthor: preview.lastAuthor || ''
            }];
            store.patch({ channels });
            saveChannels(channels);
            store.showToast(t('Channel added') + ' #' + preview.id, 'success');
        }
        store.patch({ previewChannel: null });
        await channel.openChannel(preview.id);
    };

    actions.addChannel = async (name) => {
        const id = lower(name).trim();
        if (!id || !store.nodeReadyForActions()) return false;
        if (!channel.isChannelSubscribed(id)) {
            const channels = [...s().channels, newEntry(id)];
            store.patch({ channels });
            saveChannels(channels);
        }
        if (!s().channelMsgs[id]) store.patch({ channelMsgs: { ...s().channelMsgs, [id]: [] } });
        channel.openChannel(id);
        return true;
    };

    return actions;
}
