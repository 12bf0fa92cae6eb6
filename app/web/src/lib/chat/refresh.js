// Re-reading the channel list from the node: refreshActions(ctx) gives loadChannels. The
// context is the one channelActions (actions.js) builds.
import { READ_ROWS, channelKey, mergeSummaries, refreshEntry } from './channels.js';

export function refreshActions(ctx) {
    const { store, s, now, saveChannels, saveMap, own, raiseHeight, refresh } = ctx;
    const actions = {};

    actions.loadChannels = async () => {
        if (!s().node.running) return;
        let summaries;
        try {
            summaries = await store.invoke('node_my_channels', {});
        } catch {
            return;
        }
        refresh.running = true;
        refresh.removed.clear();
        try {
            const stamp = now();
            const merged = mergeSummaries(s().channels, Array.isArray(summaries) ? summaries : [], own(), stamp);
            const updates = new Map();
            const seenUpdates = {};
            for (const entry of merged) {
                if (refresh.removed.has(entry.id)) continue;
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
                if (!ids.has(u.id) && !refresh.removed.has(u.id)) channels.push(u);
            }
            const channelSeen = { ...cur.channelSeen };
            for (const [id, h] of Object.entries(seenUpdates)) {
                if (refresh.removed.has(id)) continue;
                const old = channelSeen[id];
                channelSeen[id] = typeof old === 'number' ? Math.max(old, h) : h;
            }
            store.patch({ channels, channelSeen });
            saveChannels(channels);
            saveMap('seen_1', channelSeen);
        } finally {
            refresh.running = false;
        }
    };

    return actions;
}
