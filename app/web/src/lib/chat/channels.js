// Channel list, message list and unread rules, free of any view or store.
import { decodeChannelText } from './text.js';

export const CHANNEL_NAME = /^[a-z0-9]{1,32}$/;
export const READ_ROWS = 100;
export const LOOKUP_ROWS = 50;
export const MAX_CONF = 999;
export const CONF_TARGET = 7;
// Where channel and message links point.
export const LINK_BASE = 'https://app.varnok.example/';

const AUTHOR_COLORS = ['#D2A24C', '#7FB386', '#8FA8D8', '#C98B9B', '#9D8FD8', '#7FB3B0', '#C2A37F'];
const SHORT_DAYS = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export const SHORT_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const LONG_MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August',
    'September', 'October', 'November', 'December'];

export function channelKey(id) {
    return 'channel:' + id;
}

export function lower(text) {
    return String(text ?? '').toLowerCase();
}

function sumCodes(text, count) {
    let sum = 0;
    for (const ch of String(text ?? '').slice(0, count)) sum += ch.charCodeAt(0);
    return sum;
}

export function authorColor(address) {
    return AUTHOR_COLORS[sumCodes(address, 16) % AUTHOR_COLORS.length];
}

export function messageId(height, index, author) {
    return 'm' + height + '_' + index + '_' + String(author ?? '').slice(0, 8);
}

export function pendingId(random = Math.random) {
    let id = 'p';
    for (let i = 0; i < 8; i += 1) id += Math.floor(random() * 16).toString(16);
    return id;
}

/** A node time text in milliseconds; empty or unreadable means now. */
export function parseNodeTime(text, now = Date.now()) {
    const s = String(text ?? '').trim();
    if (s === '') return now;
    // The transaction detail gives Unix seconds; the listings give "YYYY-MM-DD hh:mm:ss UTC".
    if (/^\d{1,12}$/.test(s)) return Number(s) * 1000;
    const iso = s.replace(' UTC', 'Z').replace(' ', 'T');
    const ms = Date.parse(iso);
    return Number.isFinite(ms) ? ms : now;
}

/** The time of a channel summary's activity text: its last piece after "•". */
export function activityTime(activity, now = Date.now()) {
    const pieces = String(activity ?? '').split('•');
    return parseNodeTime(pieces[pieces.length - 1].trim(), now);
}

export function rowsToMessages(rows, now = Date.now()) {
    return (rows || []).map((row, index) => ({
        id: messageId(row.h, index, row.from),
        author: row.from,
        text: decodeChannelText(row.text),
        ts: parseNodeTime(row.time, now),
        block: row.h
    }));
}

export function newestHeight(rows) {
    let top = 0;
    for (const row of rows || []) if (Number(row.h) > top) top = Number(row.h);
    return top;
}

/** Owner after a read: the first row's author, or "free" when a pane read found nothing. */
export function ownerAfterRead(rows, previous, paneRead) {
    if (rows && rows.length) return lower(rows[0].from);
    return paneRead ? 'free' : previous;
}

export function isOwn(owner, ownAddress) {
    return !!owner && !!ownAddress && lower(owner) === lower(ownAddress);
}

export function isReadOnly(owner, ownAddress, checking) {
    if (checking) return false;
    return !!owner && owner !== 'free' && !isOwn(owner, ownAddress);
}

export function newEntry(id) {
    return { id, name: id, owner: 'free', pinned: false, unread: 0, lastText: '', lastTs: 0, lastAuthor: '' };
}

/** The saved form of a channel entry: exactly these fields, pins kept elsewhere. */
export function savedEntry(entry) {
    return {
        id: entry.id,
        name: entry.name,
        owner: entry.owner,
        pinned: false,
        unread: entry.unread || 0,
        lastText: entry.lastText || '',
        lastTs: entry.lastTs || 0,
        lastAuthor: entry.lastAuthor || ''
    };
}

/** Entries from the node's own-channel list merged into the followed list. */
export function mergeSummaries(channels, summaries, ownAddress, now = Date.now()) {
    const list = channels.map((c) => ({ ...c }));
    for (const summary of summaries || []) {
        const name = String(summary.name ?? '').trim();
        if (!name) continue;
        const lastText = summary.last_text ? decodeChannelText(summary.last_text) : '';
        const at = activityTime(summary.activity, now);
        const old = list.find((c) => c.id === name);
        if (old) {
            old.owner = old.owner || ownAddress;
            if (lastText) old.lastText = lastText;
            old.lastTs = at;
            old.lastAuthor = old.lastAuthor || ownAddress;
        } else {
            list.push({ ...newEntry(name), owner: ownAddress, lastText, lastTs: at, lastAuthor: ownAddress });
        }
    }
    return list;
}

/**
 * One entry after a list refresh read: returns the new entry and seen height.
 * A channel never seen, muted or open counts nothing and takes the newest height as seen.
 */
export function refreshEntry(entry, rows, { seen, muted, active, ownAddress, now = Date.now() }) {
    if (!rows || rows.length === 0) return { entry, seen };
    const newest = newestHeight(rows);
    let unread = entry.unread || 0;
    let seenHeight = seen;
    if (muted || active || seen === undefined || seen === null) {
        unread = 0;
        seenHeight = newest;
    } else {
        const own = lower(ownAddress);
        unread = rows.filter((r) => Number(r.h) > seen && lower(r.from) !== own).length;
    }
    const last = rows[rows.length - 1];
    return {
        entry: {
            ...entry,
            unread,
            owner: ownerAfterRead(rows, entry.owner, false),
            lastText: decodeChannelText(last.text),
            lastTs: parseNodeTime(last.time, now),
            lastAuthor: lower(last.from)
        },
        seen: seenHeight
    };
}

/**
 * Pending messages still waiting after a read. A row takes away at most one pending message,
 * and only one posted at or below the row's height, by the same author with the same text.
 */
export function matchPending(pending, rows) {
    const left = (pending || []).slice();
    const byAge = (a, b) => (a.postedHeight || 0) - (b.postedHeight || 0) || (a.ts || 0) - (b.ts || 0);
    for (const row of rows || []) {
        const author = lower(row.from);
        const text = decodeChannelText(row.text);
        const h = Number(row.h) || 0;
        const candidates = left
            .filter((p) => lower(p.author) === author && p.text === text && (p.postedHeight || 0) <= h)
            .sort(byAge);
        if (candidates.length) left.splice(left.indexOf(candidates[0]), 1);
    }
    return left;
}

export function chatHasUnread(entry, manualMark) {
    return !!manualMark || (entry?.unread || 0) > 0;
}

export function showsDot(entry, { active, muted, manualMark }) {
    if (active || muted) return false;
    return chatHasUnread(entry, manualMark);
}

/** The newest message shown in a list row: the loaded list's last one, else the entry's. */
export function newestOf(entry, loaded) {
    if (loaded && loaded.length) {
        const m = loaded[loaded.length - 1];
        return { text: m.text, author: m.author, ts: m.ts };
    }
    return { text: entry.lastText || '', author: entry.lastAuthor || '', ts: entry.lastTs || 0 };
}

/** Pinned first (the later pin first), then the newer message first. */
export function sortChannels(entries, pins, tsOf) {
    return entries
        .map((entry, index) => ({ entry, index, pin: pins[channelKey(entry.id)] }))
        .sort((a, b) => {
            const pa = a.pin !== undefined, pb = b.pin !== undefined;
            if (pa !== pb) return pa ? -1 : 1;
            if (pa && a.pin !== b.pin) return b.pin - a.pin;
            const d = (tsOf(b.entry) || 0) - (tsOf(a.entry) || 0);
            return d !== 0 ? d : a.index - b.index;
        })
        .map((x) => x.entry);
}

export function filterChannels(entries, q) {
    const query = lower(q).trim();
    if (!query) return entries;
    return entries.filter((c) => lower(c.name).includes(query));
}

const pad2 = (n) => String(n).padStart(2, '0');

function startOfDay(ms) {
    const d = new Date(ms);
    d.setHours(0, 0, 0, 0);
    return d.getTime();
}

function dayDiff(ts, now) {
    return Math.round((startOfDay(now) - startOfDay(ts)) / 86400000);
}

export function clockTime(ts) {
    const d = new Date(ts);
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}

export function clockSeconds(ts) {
    const d = new Date(ts);
    return clockTime(ts) + ':' + pad2(d.getSeconds());
}

/** Row time: hours:minutes today, weekday for the six days before, else month and day. */
export function listTime(ts, now = Date.now()) {
    if (!ts) return '';
    const diff = dayDiff(ts, now);
    const d = new Date(ts);
    if (diff === 0) return clockTime(ts);
    if (diff > 0 && diff <= 6) return SHORT_DAYS[d.getDay()];
    return SHORT_MONTHS[d.getMonth()] + ' ' + d.getDate();
}

export function dayLabel(ts, now = Date.now()) {
    const diff = dayDiff(ts, now);
    if (diff === 0) return 'Today';
    if (diff === 1) return 'Yesterday';
    const d = new Date(ts);
    return LONG_MONTHS[d.getMonth()] + ' ' + d.getDate();
}

export function bubbleTooltip(ts) {
    const d = new Date(ts);
    return SHORT_MONTHS[d.getMonth()] + ' ' + d.getDate() + ', ' + clockSeconds(ts);
}

/** Messages grouped by day, in list order. */
export function groupByDay(messages, now = Date.now()) {
    const groups = [];
    for (const m of messages) {
        const label = dayLabel(m.ts, now);
        const last = groups[groups.length - 1];
        if (last && last.label === label) last.items.push(m);
        else groups.push({ label, items: [m] });
    }
    return groups;
}

/** Confirmations of a message at the local height. */
export function conf(message, height) {
    if (message.block === undefined || message.block === null) return 0;
    return Math.max(0, Math.min(Number(height) - Number(message.block) + 1, MAX_CONF));
}

export function confMark(message, height) {
    if (message.pending) return { kind: 'pending' };
    const n = conf(message, height);
    if (n >= CONF_TARGET) return { kind: 'done', n };
    if (n >= 1) return { kind: 'count', n, text: n + '/' + CONF_TARGET };
    return { kind: 'none', n };
}

export function channelLink(id, base = LINK_BASE) {
    return base + '#/c/' + encodeURIComponent(id);
}

export function messageLink(id, msgId, base = LINK_BASE) {
    return channelLink(id, base) + '/m/' + encodeURIComponent(msgId);
}

/** Whether a search query should be looked up on the chain. */
export function lookupWanted(query, followedIds, running) {
    const q = lower(query).trim();
    return CHANNEL_NAME.test(q) && !followedIds.includes(q) && !!running;
}

/** Messages containing the query, newest first. */
export function searchMessages(messages, query) {
    const q = lower(query).trim();
    if (!q) return [];
    return messages.filter((m) => lower(m.text).includes(q)).slice().reverse();
}

/** A text split around the first case-insensitive match of the query. */
export function splitMatch(text, query) {
    const s = String(text ?? '');
    const q = lower(query).trim();
    const at = q ? lower(s).indexOf(q) : -1;
    if (at < 0) return { before: s, match: '', after: '' };
    return { before: s.slice(0, at), match: s.slice(at, at + q.length), after: s.slice(at + q.length) };
}

const SEARCH_COLORS = ['#D2A24C', '#5FA890', '#6E92C4', '#C77E94', '#A87FB0', '#7FB386', '#C0894E',
    '#5FA6B8', '#D0726A', '#9D8FD8'];

export function searchColor(address) {
    return SEARCH_COLORS[sumCodes(address, 12) % SEARCH_COLORS.length];
}
