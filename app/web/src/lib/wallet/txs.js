// Transaction items built from the node's records, and their confirmation progress.
import { parseAmountText, stripHexPrefix } from './amounts.js';
import { parseNodeTime, SHORT_MONTHS, clockSeconds } from '../chat/channels.js';

export const TX_PAGE = 100;
export const TX_MAX = 100000;

const KINDS = { IN: 'in', OUT: 'out', MINED: 'mined' };

function bareHex(text) {
    return stripHexPrefix(text).toLowerCase();
}

export function txFromRow(row, now = Date.now()) {
    const dir = String(row.dir ?? '');
    const height = Number(row.height);
    return {
        hash: bareHex(row.tx),
        kind: KINDS[dir.toUpperCase()] || dir.toLowerCase(),
        amount: parseAmountText(row.amount),
        fee: parseAmountText(row.fee),
        ts: parseNodeTime(row.time, now),
        block: Number.isFinite(height) ? height : 0,
        from: null,
        to: null
    };
}

export function txsFromRows(rows, now = Date.now()) {
    return (rows || []).map((r) => txFromRow(r, now)).filter((t) => t.hash !== '');
}

// A time the detail does not give stays 0 (shown as none), never the moment of the lookup.
// The node writes "-" for the sender of a coinbase.
export function txFromDetail(d) {
    const kind = String(d.kind ?? '').toLowerCase();
    const block = Number(d.block);
    const addr = (v) => {
        const hex = bareHex(v);
        return /^[0-9a-f]+$/.test(hex) ? hex : null;
    };
    return {
        hash: bareHex(d.tx),
        kind: kind.includes('coinbase') || kind.includes('mined') ? 'mined' : 'in',
        amount: parseAmountText(d.amount),
        fee: parseAmountText(d.fee),
        ts: parseNodeTime(d.time, 0),
        block: Number.isFinite(block) ? block : 0,
        from: addr(d.from),
        to: addr(d.to)
    };
}

// The node's rules, so that a row and the balance card give one count: a transfer's block is
// its first confirmation and it is spendable at 7 ("Pending confirmation ... at least 7 - conf
// more blocks"); the reward of block h is credited when the tip reaches h + 100 ("Locked
// (mining) ... at least h + 100 - tip more blocks"), so a reward counts the blocks above it.
export const SAFE_CONFIRMATIONS = 7;
export const COINBASE_MATURITY = 100;

/** Confirmation progress of a listed transaction; null when it has no block. */
export function txProgress(item, height) {
    if (!(item.block > 0)) return null;
    const mined = item.kind === 'mined';
    const target = mined ? COINBASE_MATURITY : SAFE_CONFIRMATIONS;
    const current = Math.max(Number(height) || 0, item.block);
    const confirmations = Math.min(target, current - item.block + (mined ? 0 : 1));
    const left = target - confirmations;
    return {
        confirmations,
        target,
        left,
        done: left <= 0,
        text: confirmations + '/' + target,
        tooltip: left <= 0 ? target + '/' + target : confirmations + '/' + target + ' · ' + left
    };
}

/** The limit of the next list read and the shown count after it. */
export function recentLimit(shown) {
    return shown === 0 ? TX_PAGE : Math.max(TX_PAGE, shown);
}

export function shownAfterRead(limit, count) {
    return count === 0 ? limit : Math.min(limit, count);
}

export function moreShown(shown) {
    return Math.min(shown + TX_PAGE, TX_MAX);
}

export function shortTxHash(hash) {
    const h = String(hash ?? '');
    return '0x' + h.slice(0, 8) + '…' + h.slice(-6);
}

export function txTimestamp(ts) {
    if (!ts) return '';
    const d = new Date(ts);
    return SHORT_MONTHS[d.getMonth()] + ' ' + d.getDate() + ' ' + clockSeconds(ts);
}

export function kindBadge(kind) {
    return String(kind ?? '').toUpperCase();
}

/** Signed amount: U+2212 for outgoing, else a plus. */
export function signedAmount(item, format) {
    return (item.kind === 'out' ? '\u2212' : '+') + format(item.amount) + ' VRNK';
}
