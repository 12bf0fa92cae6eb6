// Small shared helpers of the interface: error texts, short hex, amounts, accent colour.
//
//   errorText(value)            failed command's value -> text (string as is, {message} -> message)
//   friendlyNodeError(value, t) node error -> user message, passed through t (identity by default);
//                               a known error with a line of the node's own keeps it on a second line
//   nodeEnded(value)            true when the error says the node has ended
//   describeError(value, t)     -> {text, detail}: a known error's text through t, and the node's
//                               own line (or '') as its detail; any other text as it is
//   shortHex(text)              "abcdef…uvwxyz" (first 6, "…", last 6); "" stays ""
//   formatAmount(number)        en-US grouping, 0..4 fraction digits
//   hex64(text)                 true for exactly 64 hexadecimal characters
//   accentTextFor(colour)       "#14110A" on a light accent, else "#FBFAF7"
//
// Plain ES module without browser globals, so `node --test` can import it.

export function errorText(value) {
    if (typeof value === 'string') return value;
    if (value !== null && typeof value === 'object' && 'message' in value) {
        return String(value.message);
    }
    return String(value);
}

const FRIENDLY_RULES = [
    [(s) => s.includes('wrong wallet password') || s.includes('enter the wallet password'),
        'Wrong wallet password. Try again.'],
    [(s) => s.includes('previous message') && s.includes('included in a block'),
        'A previous message or transfer is still waiting to be included in a block. ' +
        'Wait for the next block, then send again.'],
    [(s) => s.includes('invalid fee'), 'Invalid fee amount'],
    [(s) => s.includes('insufficient funds for fee') ||
        s.includes('not enough confirmed balance to pay this fee') ||
        (s.includes('insufficient') && s.includes('fee')),
    'Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get confirmations.'],
    [(s) => s.includes('insufficient funds') || s.includes('insufficient balance') ||
        s.includes('not enough confirmed balance'),
    'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards ' +
        'get confirmations.'],
];

// Errors of the node and the command layer that the interface words itself: a pattern, the text
// shown (an English key for t), and what of the match is kept as detail (the node's own line).
// An end of the node says how it ended: "exit code N" in the interface's language.
const EXIT = /exit code (-?\d+)/;
const nodeStopped = (exit, t) =>
    t('Node stopped') + (exit ? ' (' + t('exit code') + ' ' + exit + ')' : '');
const KNOWN_ERRORS = [
    [/^Invalid seed phrase\b/i, () => ['Invalid seed phrase. Check the words and try again.', '']],
    [/^The password was not accepted\b/i, () => ['The password was not accepted. Try again.', '']],
    [/^Wrong password\. Try again\.$/i, () => ['Wrong password. Try again.', '']],
    [/Failed to (?:save|encrypt) wallet\.json: .*no space left on device.*/i, (m) =>
        ['The disk is full: the wallet file could not be written. Free some disk space, then try again.',
            m[0]]],
    [/Failed to (?:save|encrypt) wallet\.json: .*/i, (m) =>
        ['The wallet file could not be written.', m[0]]],
    [/^The node stopped during startup: (.*)$/is, (m) =>
        ['The node stopped during start-up.', m[1].trim()]],
    // The node's end while it was asked a wallet question, and its end reported on its own:
    // what happened and how it ended, nothing more.
    [/^The node stopped before the wallet prompt\b(?:\s*\(([^)]*)\))?/i, (m, t) =>
        [nodeStopped(m[1]?.match(EXIT)?.[1], t), '', true]],
    [/^Node stopped(?:\s*\(([^)]*)\))?$/i, (m, t) => [nodeStopped(m[1]?.match(EXIT)?.[1], t), '', true]],
    [/^node (?:is not running|stopped)$/i, () => ['The node is not running. Start it again.', '']],
    [/^Too many mining threads: at most (\d+).*$/is, (m, t) =>
        [t('Too many mining threads for this computer. At most:') + ' ' + m[1], m[0], true]],
];

// True for an error that says the node has ended (the command layer's words or the exit's).
const ENDED = [/^The node stopped before the wallet prompt\b/i, /^The node stopped during startup: /i,
    /^Node stopped(?:\s*\([^)]*\))?$/i];
export function nodeEnded(value) {
    const text = errorText(value);
    return ENDED.some((pattern) => pattern.test(text));
}

export function describeError(value, t = (s) => s) {
    const text = errorText(value);
    for (const [pattern, word] of KNOWN_ERRORS) {
        const m = text.match(pattern);
        if (!m) continue;
        const [shown, detail, worded] = word(m, t);
        return { text: worded ? shown : t(shown), detail };
    }
    return { text: t(text), detail: '' };
}

export function friendlyNodeError(value, t = (s) => s) {
    const text = errorText(value);
    const lower = text.toLowerCase();
    for (const [matches, message] of FRIENDLY_RULES) {
        if (matches(lower)) return t(message);
    }
    const described = describeError(text, t);
    return described.detail ? described.text + '\n' + described.detail : described.text;
}

export function shortHex(text) {
    const s = text == null ? '' : String(text);
    if (s === '') return '';
    return s.slice(0, 6) + '…' + s.slice(-6);
}

const amountFormat = new Intl.NumberFormat('en-US', {
    minimumFractionDigits: 0,
    maximumFractionDigits: 4,
});

export function formatAmount(value) {
    const n = Number(value);
    return amountFormat.format(Number.isFinite(n) ? n : 0);
}

export function hex64(text) {
    return /^[0-9a-fA-F]{64}$/.test(String(text ?? ''));
}

export const ACCENT_TEXT_DARK = '#14110A';
export const ACCENT_TEXT_LIGHT = '#FBFAF7';

export function accentTextFor(colour) {
    const hex = String(colour ?? '').replace('#', '');
    if (hex.length < 6) return ACCENT_TEXT_LIGHT;
    const r = parseInt(hex.slice(0, 2), 16);
    const g = parseInt(hex.slice(2, 4), 16);
    const b = parseInt(hex.slice(4, 6), 16);
    if ([r, g, b].some(Number.isNaN)) return ACCENT_TEXT_LIGHT;
    const luminance = (0.299 * r + 0.587 * g + 0.114 * b) / 255;
    return luminance > 0.62 ? ACCENT_TEXT_DARK : ACCENT_TEXT_LIGHT;
}
