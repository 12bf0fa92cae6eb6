// Per-channel preferences kept on this device, and the sidebar's geometry.

export const THEMES = [
    { id: 't_teal', color: '#4FA3A0' },
    { id: 't_blue', color: '#5E86C9' },
    { id: 't_indigo', color: '#7E6FD0' },
    { id: 't_green', color: '#5BA672' },
    { id: 't_amber', color: '#C08A4C' },
    { id: 't_rose', color: '#C77E94' },
    { id: 't_violet', color: '#9C7BD4' },
    { id: 't_clay', color: '#C2695E' }
];

export const MAX_RECENTS = 14;
export const RAIL_WIDTH = 76;
export const FULL_MIN = 252;
export const DEFAULT_WIDTH = 332;
export const MENU_MARGIN = 8;

export function themeColor(id) {
    return THEMES.find((t) => t.id === id)?.color || '';
}

/** The message list background of a theme: radial glow from the top over a fade to the bottom. */
export function themeBackground(id) {
    const c = themeColor(id);
    if (!c) return '';
    return `radial-gradient(ellipse at top, color-mix(in srgb, ${c} 24%, transparent), transparent 70%), ` +
        `linear-gradient(to bottom, transparent, color-mix(in srgb, ${c} 12%, transparent))`;
}

/** A pin toggled: removed when set, else the current time. */
export function togglePin(pins, key, now = Date.now()) {
    const next = { ...pins };
    if (key in next) delete next[key];
    else next[key] = now;
    return next;
}

/** A mute toggled: returns the new map and whether the key is now muted. */
export function toggleMute(muted, key) {
    const next = { ...muted };
    if (next[key]) {
        delete next[key];
        return { muted: next, on: false };
    }
    next[key] = 'forever';
    return { muted: next, on: true };
}

export function setTheme(themes, key, themeId) {
    return { ...themes, [key]: themeId || '' };
}

/** A recent entry put first, no duplicates, at most 14. */
export function addRecent(recents, item) {
    const rest = (recents || []).filter((r) => !(r.kind === item.kind && r.id === item.id));
    return [{ kind: item.kind, id: item.id }, ...rest].slice(0, MAX_RECENTS);
}

/** Recents still followed, in order. */
export function visibleRecents(recents, followedIds) {
    return (recents || []).filter((r) => r.kind === 'channel' && followedIds.includes(r.id));
}

/** Where the context menu opens so that it stays 8 pixels inside the window. */
export function menuPosition(x, y, menuW, menuH, winW, winH) {
    let left = x;
    if (x + menuW > winW - MENU_MARGIN) left = Math.max(MENU_MARGIN, x - menuW);
    let top = y;
    if (y + menuH > winH - MENU_MARGIN) top = Math.max(MENU_MARGIN, winH - MENU_MARGIN - menuH);
    return { left, top };
}

/** The sidebar after a drag of dx pixels that started at the given mode and width. */
export function sidebarDrag(mode, width, dx, winW) {
    const half = winW / 2;
    const start = mode === 'rail' ? RAIL_WIDTH : width;
    const w = Math.min(Math.max(start + dx, 40), half);
    if (mode === 'rail') {
        if (w > 150) return { mode: 'full', width: FULL_MIN };
        return { mode: 'rail', width };
    }
    if (w < 188) return { mode: 'rail', width };
    return { mode: 'full', width: Math.min(Math.max(w, FULL_MIN), half) };
}
