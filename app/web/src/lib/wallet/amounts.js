// Amount and fee texts typed by the user or printed by the node.

export const HEX64 = /^[0-9a-fA-F]{64}$/;
const FEE_TEXT = /^(\d+)(\.\d{0,18})?$/;

/** Trimmed, with the first comma as the decimal point. */
export function normalizeDecimal(text) {
    return String(text ?? '').trim().replace(',', '.');
}

/** A fee text as typed: empty (no fee) or digits with up to 18 decimals. */
export function feeTextValid(text) {
    const s = normalizeDecimal(text);
    return s === '' || FEE_TEXT.test(s);
}

/** The fee as sent to the node: normalised, "0" when empty. */
export function feeForNode(text) {
    const s = normalizeDecimal(text);
    return s === '' ? '0' : s;
}

/** A typed amount read from its leading digits. */
export function readAmount(text) {
    return parseFloat(normalizeDecimal(text));
}

/** An amount in a node text: units and grouping removed. */
export function parseAmountText(text) {
    const s = String(text ?? '')
        .replace(/vrnk/gi, '')
        .replace(/,/g, '.')
        .replace(/[^0-9.-]/g, '')
        .trim();
    const v = parseFloat(s);
    return Number.isFinite(v) ? v : 0;
}

export function stripHexPrefix(text) {
    return String(text ?? '').trim().replace(/^0x/i, '');
}

export const TEXTS = {
    address: 'Recipient address must be 64 hex characters.',
    amount: 'Enter an amount greater than zero.',
    fee: 'Invalid fee amount',
    feeBalance: 'Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get confirmations.',
    balance: 'Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.',
    feeConfirmed: 'Not enough confirmed balance to pay this fee. Lower the fee or wait until your coins/rewards get confirmations.'
};

/**
 * The checks of a coin transfer before the password is asked for.
 * `ready` false gives `syncMessage`; `available` is skipped unless it is a finite number.
 */
export function validateCoinTransfer(to, amount, fee, { ready, syncMessage, available }) {
    if (!ready) return syncMessage;
    if (!HEX64.test(stripHexPrefix(to))) return TEXTS.address;
    const a = readAmount(amount);
    if (!(a > 0)) return TEXTS.amount;
    const f = readAmount(String(fee ?? '').trim() === '' ? '0' : fee);
    if (!Number.isFinite(f) || f < 0) return TEXTS.fee;
    if (typeof available === 'number' && Number.isFinite(available)) {
        if (f > available) return TEXTS.feeBalance;
        if (a + f > available) return TEXTS.balance;
    }
    return null;
}

/** The fee dialog's check of a message fee; null when it may go on to the password. */
export function validateMessageFee(text, { ready, syncMessage, available }) {
    if (!ready) return syncMessage;
    if (!feeTextValid(text)) return TEXTS.fee;
    const v = Number(feeForNode(text));
    if (!Number.isFinite(v) || v < 0) return TEXTS.fee;
    if (typeof available === 'number' && Number.isFinite(available) && available < v) return TEXTS.feeConfirmed;
    return null;
}

const round4 = (v) => Math.round(v * 10000) / 10000;

/** The balance shown right after a transfer was accepted: the amount moves to pending. */
export function balanceAfterSend(balance, amountText) {
    if (!balance) return balance;
    const a = readAmount(amountText);
    if (!Number.isFinite(a)) return balance;
    return { ...balance, available: round4(balance.available - a), pending: round4(balance.pending + a) };
}
