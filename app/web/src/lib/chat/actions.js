// Store actions of the channels: reading, following, removing, unread state, posting, search
// and the per-channel preferences. Installed on the store with store.extend(channelActions(store)).
import { encodeChannelText, decodeChannelText } from './text.js';
import {
    CHANNEL_NAME, READ_ROWS, channelKey, lower, newEntry, savedEntry, mergeSummaries,
    refreshEntry, matchPending, rowsToMessages, newestHeight, ownerAfterRead, isOwn,
    chatHasUnread as hasUnread, conf as confirmations, pendingId
} from './channels.js';
import * as prefs from './prefs.js';
import { errorText, friendlyNodeError } from '../helpers.js';

export function channelActions(store, { now = () => Date.now(), random = Math.random } = {}) {
    const s = () => store.get();
    const t = (text) => store.t(text);
    // Ids removed while a list refresh runs, so that the refresh does not bring them back.
    let refreshing = false;
    const removedDuringRefresh = new Set();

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

    const actions = {};

    actions.isChannelSubscribed = (id) => s().channels.some((c) => c.id === id);

    actions.loadChannels = async () => {
        if (!s().node.running) return;
        let summaries;
        try {
            summaries = await store.invoke('node_my_channels', {});
        } catch {
            return;
        }
        refreshing = true;
        removedDuringRefresh.clear();
        try {
            const stamp = now();
            const merged = mergeSummaries(s().channels, Array.isArray(summaries) ? summaries : [], own(), stamp);
            const updates = new Map();
            const seenUpdates = {};
            for (const entry of merged) {
                if (removedDuringRefresh.has(entry.id)) continue;
                let read;
                try {
                    read = await store.invoke('node_read_channel', { name: entry.id, n: READ_ROWS });
                } catch {
                    updates.set(entry.id, entry);
                    continue;
                }
                raiseHeight(read?.tip);
                const rows = Array.isArray(read?.rows) ? read.rows : [];
                const cur = s();
                const key = channelKey(entry.id);
                const r = refreshEntry(entry, rows, {
                    seen: cur.channelSeen[entry.id],
                    muted: !!cur.muted[key],
                    active: cur.activeChannel === entry.id,
                    ownAddress: own(),
                    now: stamp
                });
                updates.set(entry.id, r.entry);
                if (r.seen !== undefined) seenUpdates[entry.id] = r.seen;
            }
            // Merge with what happened meanwhile: keep removals and new follows, never lower a
            // seen height that opening a channel raised.
            const cur = s();
            const ids = new Set(cur.channels.map((c) => c.id));
            const channels = cur.channels.map((c) => {
                const u = updates.get(c.id);
                if (!u) return c;
                const { unread, owner, lastText, lastTs, lastAuthor } = u;
                const opened = cur.activeChannel === c.id;
                return { ...c, unread: opened ? 0 : unread, owner, lastText, lastTs, lastAuthor };
            });
            for (const u of updates.values()) {
                if (!ids.has(u.id) && !removedDuringRefresh.has(u.id)) channels.push(u);
            }
            const channelSeen = { ...cur.channelSeen };
            for (const [id, h] of Object.entries(seenUpdates)) {
                if (removedDuringRefresh.has(id)) continue;
                const old = channelSeen[id];
                channelSeen[id] = typeof old === 'number' ? Math.max(old, h) : h;
            }
            store.patch({ channels, channelSeen });
            saveChannels(channels);
            saveMap('seen_1', channelSeen);
        } finally {
            refreshing = false;
        }
    };

    const closeSearchIfOpen = () => {
        if (s().chatSearch) store.patch({ chatSearch: null, q: '' });
    };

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
        if (actions.isChannelSubscribed(id)) {
            actions.openSearchChannel(id);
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
        if (!actions.isChannelSubscribed(preview.id)) {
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
        await actions.openChannel(preview.id);
    };

    actions.addChannel = async (name) => {
        const id = lower(name).trim();
        if (!id || !store.nodeReadyForActions()) return false;
        if (!actions.isChannelSubscribed(id)) {
            const channels = [...s().channels, newEntry(id)];
            store.patch({ channels });
            saveChannels(channels);
        }
        if (!s().channelMsgs[id]) store.patch({ channelMsgs: { ...s().channelMsgs, [id]: [] } });
        actions.openChannel(id);
        return true;
    };

    actions.requestRemoveChannel = (id) => {
        const cur = s();
        const entry = cur.channels.find((c) => c.id === id) ||
            (cur.previewChannel?.id === id ? cur.previewChannel : null);
        if (entry && isOwn(entry.owner, own())) {
            store.openModal('deleteOwnChannelInfo', { id, name: entry.name });
            return;
        }
        actions.removeChannel(id);
    };

    actions.confirmRemoveChannel = (id) => {
        store.closeModal();
        actions.removeChannel(id);
    };

    actions.removeChannel = (id) => {
        const cur = s();
        const entry = cur.channels.find((c) => c.id === id) || cur.previewChannel;
        const name = entry?.name || id;
        if (refreshing) removedDuringRefresh.add(id);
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

    // ---- posting ----
    actions.sendChannelMsg = async (text, fee, password) => {
        if (!store.requireNodeSynchronized()) return false;
        if (String(password ?? '') === '') {
            const message = t('Enter the wallet password.');
            store.patch({ sendError: message });
            store.showToast(message);
            return false;
        }
        const encoded = encodeChannelText(text);
        if (encoded === '') {
            store.showToast(t('After processing, the message became empty. Add normal text.'));
            return false;
        }
        const id = s().activeChannel;
        const feeText = String(fee ?? '') === '' ? '0' : String(fee);
        store.patch({ sendError: '', sendingMsg: true });
        let reply;
        try {
            reply = await store.invoke('node_write_channel', { name: id, text: encoded, fee: feeText, password });
        } catch (e) {
            const message = friendlyNodeError(e, t);
            store.patch({ sendError: message, sendingMsg: false });
            store.showToast(message);
            return false;
        }
        const cur = s();
        const pending = {
            id: pendingId(random),
            author: own(),
            text: decodeChannelText(encoded),
            ts: now(),
            pending: true,
            // The height at which the post left, so an older row with the same words is no match.
            postedHeight: cur.node.height
        };
        const pendingMsgs = { ...cur.pendingMsgs, [id]: [...(cur.pendingMsgs[id] || []), pending] };
        const channelMsgs = { ...cur.channelMsgs, [id]: [...(cur.channelMsgs[id] || []), pending] };
        store.patch({ pendingMsgs, channelMsgs });
        store.saveState({ pending_1: pendingMsgs });
        const entry = s().channels.find((c) => c.id === id);
        if (entry) {
            updateEntry(id, {
                owner: entry.owner === 'free' ? own() : entry.owner,
                lastText: pending.text,
                lastTs: pending.ts,
                lastAuthor: pending.author
            });
        }
        store.openModal('messageQueued', { channel: id, fee: feeText, result: String(reply ?? '') });
        store.showToast(t('Message added to the queue and is waiting to be included in the blockchain. ' +
            'For details, check Settings → Operation history.'), 'success');
        store.patch({ sendingMsg: false });
        return true;
    };

    // ---- search and preferences ----
    actions.setQ = (q) => store.patch({ q: String(q ?? '') });
    actions.setSearchActive = (flag) => store.patch({ searchActive: !!flag });
    actions.addRecent = (item) => {
        const recents = prefs.addRecent(s().recents, item);
        store.patch({ recents });
        saveMap('recents', recents);
    };
    actions.clearRecents = () => {
        store.patch({ recents: [] });
        saveMap('recents', []);
    };
    actions.openSearchChannel = (id) => {
        actions.openChannel(id);
        actions.addRecent({ kind: 'channel', id });
        store.patch({ searchActive: false });
    };
    actions.openChatSearch = (kind, id) => store.patch({ q: '', searchActive: false, chatSearch: { kind, id } });
    actions.closeChatSearch = () => store.patch({ chatSearch: null, q: '' });
    actions.setChatTheme = (key, themeId) => {
        const chatThemes = prefs.setTheme(s().chatThemes, key, themeId);
        store.patch({ chatThemes });
        saveMap('chatThemes', chatThemes);
    };
    actions.setMute = (key, value) => {
        const muted = { ...s().muted };
        if (value) muted[key] = value;
        else delete muted[key];
        store.patch({ muted });
        saveMap('muted', muted);
    };
    actions.toggleMute = (key, label) => {
        const r = prefs.toggleMute(s().muted, key);
        store.patch({ muted: r.muted });
        saveMap('muted', r.muted);
        store.showToast(label + ' ' + t(r.on ? 'muted.' : 'unmuted.'));
    };
    actions.isPinned = (kind, id) => channelKey(id) in s().pins;
    actions.togglePin = (kind, id) => {
        const pins = prefs.togglePin(s().pins, channelKey(id), now());
        store.patch({ pins });
        saveMap('pins', pins);
    };
    actions.openCtxMenu = (x, y, kind, id) => store.patch({ ctxMenu: { x, y, kind, id } });
    actions.closeCtxMenu = () => store.patch({ ctxMenu: null });
    actions.setSidebarMode = (mode) => {
        const sidebarMode = mode === 'rail' ? 'rail' : 'full';
        store.patch({ sidebarMode });
        saveMap('sidebarMode', sidebarMode);
    };
    actions.setSidebarWidth = (px) => {
        store.patch({ sidebarWidth: px });
        saveMap('sidebarWidth', px);
    };

    return actions;
}

/** Whether a typed channel name may be created. */
export function channelNameValid(name) {
    return CHANNEL_NAME.test(name);
}
