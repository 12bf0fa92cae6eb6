// Small shared helpers of the interface: error texts, short hex, amounts, accent colour.
//
//   errorText(value)            failed command's value -> text (string as is, {message} -> message)
//   friendlyNodeError(value, t) node error -> user message, passed through t (identity by default)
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

export function friendlyNodeError(value, t = (s) => s) {
    const text = errorText(value);
    const lower = text.toLowerCase();
    for (const [matches, message] of FRIENDLY_RULES) {
        if (matches(lower)) return t(message);
    }
    return t(text);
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
