// Wallet operation texts of the node turned into titled rows with detail lines.
import { shortHex } from '../helpers.js';

export const HISTORY_TABS = ['pending', 'confirming', 'confirmed'];
export const LIMIT_MIN = 1;
export const LIMIT_MAX = 5000;

const FIELD_KEYS = ['mem_h', 'amount', 'fee', 'fees', 'reward', 'chan', 'tx', 'from', 'to'];
const FIELD_RES = Object.fromEntries(
    FIELD_KEYS.map((k) => [k, new RegExp('(?:^|\\s)' + k + "=('([^']*)'|(\\S+))")])
);

const identity = (s) => s;

/** One operation text parsed; `t` translates the fixed words. */
export function parseWalletOp(text, index, tab, t = identity) {
    const raw = String(text ?? '');
    const norm = raw.replace(/[\r\n]+/g, ' ').replace(/\s+/g, ' ').trim();
    const fields = {};
    for (const k of FIELD_KEYS) {
        const m = FIELD_RES[k].exec(norm);
        if (m) fields[k] = m[2] !== undefined ? m[2] : m[3];
    }
    const counter = /\((\d+)\/(\d+)\)/.exec(norm);
    const heightMatch = /\[h=(\d+)\]/.exec(norm);
    const height = heightMatch ? heightMatch[1] : undefined;
    const textMatch = /text=([\s\S]+)$/.exec(raw);
    const message = textMatch ? textMatch[1].trim() : undefined;
    const timeMatch = /\[(\d{4}-\d{2}-\d{2}[^\]]*)\]/.exec(raw);

    let kind = 'none';
    if (/\bCOINBASE\b/.test(norm)) kind = 'coinbase';
    else if (/\bPUB\b/.test(norm) || 'chan' in fields) kind = 'channel';
    else if (/\bTX OUT\b/.test(norm)) kind = 'out';
    else if (/\bTX IN\b/.test(norm)) kind = 'in';

    let title;
    if (kind === 'coinbase') {
        title = t('Mining reward') + ('reward' in fields ? ' ' + fields.reward + ' VRNK' : '');
    } else if (kind === 'channel') {
        title = t('Channel message') + ('chan' in fields ? ' → #' + fields.chan : '');
    } else if (kind === 'out') {
        title = t('Sent') + ' ' + (fields.amount ?? '?') + ' VRNK' + ('to' in fields ? ' → ' + shortHex(fields.to) : '');
    } else if (kind === 'in') {
        title = t('Received') + ' ' + (fields.amount ?? '?') + ' VRNK' +
            ('from' in fields ? ' ← ' + shortHex(fields.from) : '');
    } else {
        title = norm.slice(0, 60) || t('Operation');
    }

    const details = [];
    const kindLine = {
        coinbase: 'type: coinbase (mining reward)',
        channel: 'type: channel message',
        out: 'type: transfer (outgoing)',
        in: 'type: transfer (incoming)'
    }[kind];
    if (kindLine) details.push(t(kindLine));
    if (height !== undefined) details.push(t('block:') + ' ' + height);
    if ('mem_h' in fields) details.push(t('status: in mempool (received at height') + ' ' + fields.mem_h + ')');
    if (counter) details.push(t('confirmations:') + ' ' + counter[1] + '/' + counter[2]);
    if ('amount' in fields) details.push(t('amount:') + ' ' + fields.amount + ' VRNK');
    if ('reward' in fields) details.push(t('reward:') + ' ' + fields.reward + ' VRNK');
    if ('fees' in fields) details.push(t('fees:') + ' ' + fields.fees + ' VRNK');
    if ('fee' in fields) details.push(t('fee:') + ' ' + fields.fee + ' VRNK');
    if ('chan' in fields) details.push(t('channel:') + ' ' + fields.chan);
    if ('from' in fields) details.push(t('from:') + ' ' + fields.from);
    if ('to' in fields) details.push(t('to:') + ' ' + fields.to);
    if ('tx' in fields) details.push(t('tx:') + ' ' + fields.tx);
    if (message !== undefined) details.push(t('text:') + ' ' + message);
    if (timeMatch) details.push(t('time:') + ' ' + timeMatch[1]);

    const op = {
        id: 'op_' + tab + '_' + index + '_' + (fields.tx ?? height ?? fields.mem_h ?? index),
        title,
        details
    };
    if (counter) {
        op.confNow = Number(counter[1]);
        op.confNeed = Number(counter[2]);
    }
    return op;
}

/** A detail line as shown: its label (up to the first ": ") and the value, which is the
 *  node's or the chain's text and is drawn isolated. */
export function detailParts(line) {
    const s = String(line ?? '');
    const at = s.indexOf(': ');
    return at < 0 ? { label: '', value: s } : { label: s.slice(0, at + 2), value: s.slice(at + 2) };
}

/** The bar of a "confirming" row: its label and how full it is. */
export function confirmingBar(op) {
    if (op.confNow === undefined || !(op.confNeed > 0)) return { label: '…', fill: 0.4 };
    return { label: op.confNow + '/' + op.confNeed, fill: Math.max(0, Math.min(1, op.confNow / op.confNeed)) };
}

/** The limit field after an input: digits only, empty is 1, clamped to 1..5000. */
export function limitFromInput(text) {
    const digits = String(text ?? '').replace(/\D/g, '');
    if (digits === '') return LIMIT_MIN;
    return Math.min(Math.max(Number(digits), LIMIT_MIN), LIMIT_MAX);
}

export function stepLimit(limit, delta) {
    return Math.min(Math.max(limit + delta, LIMIT_MIN), LIMIT_MAX);
}
