// The sidebar's search, recents and context menu, the per-channel preferences (themes, mutes,
// pins) and the sidebar's form: sidebarActions(ctx) gives the store's members. The context is
// the one channelActions (actions.js) builds.
import { channelKey } from './channels.js';
import * as prefs from './prefs.js';

export function sidebarActions(ctx) {
    const { store, s, t, now, saveMap, actions: channel } = ctx;
    const actions = {};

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
        channel.openChannel(id);
        channel.addRecent({ kind: 'channel', id });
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
