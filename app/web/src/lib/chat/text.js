// Channel text as carried on the chain: one line per message, line breaks as runs of blanks.

export const PAYLOAD_LIMIT = 1024;
export const TOTAL_LIMIT = 1201;
export const OVERHEAD = TOTAL_LIMIT - PAYLOAD_LIMIT;
// Warning from 85 % of the payload limit on (more than 870.4 bytes).
export const WARN_BYTES = PAYLOAD_LIMIT * 0.85;

const encoder = new TextEncoder();

/** UTF-8 length of a text in bytes. */
export function utf8Bytes(text) {
    return encoder.encode(String(text ?? '')).length;
}

/** Lines of the user's text become one line: two blanks per line break, three per paragraph. */
export function encodeChannelText(text) {
    const lines = String(text ?? '')
        .replace(/\r\n/g, '\n')
        .replace(/\r/g, '\n')
        .split('\n')
        .map((line) => line.split(/\s+/).filter((piece) => piece !== '').join(' '));
    let out = '';
    let wrote = false;
    let blankLine = false;
    for (const line of lines) {
        if (line === '') {
            if (wrote) blankLine = true;
            continue;
        }
        if (wrote) out += blankLine ? '   ' : '  ';
        out += line;
        wrote = true;
        blankLine = false;
    }
    return out;
}

/** Runs of 3+ blanks become a blank line, runs of exactly 2 a line break. */
export function decodeChannelText(text) {
    const chars = Array.from(String(text ?? ''));
    let out = '';
    let i = 0;
    while (i < chars.length) {
        if (chars[i] !== ' ') {
            out += chars[i];
            i += 1;
            continue;
        }
        let run = 0;
        while (i < chars.length && chars[i] === ' ') {
            run += 1;
            i += 1;
        }
        out += run >= 3 ? '\n\n' : run === 2 ? '\n' : ' ';
    }
    return out;
}

/** The composer's counters for a typed text. */
export function composerCount(text) {
    const encoded = encodeChannelText(text);
    const n = utf8Bytes(encoded);
    const over = n > PAYLOAD_LIMIT;
    return {
        encoded,
        n,
        tx: n + OVERHEAD,
        over,
        level: over ? 'over' : n > WARN_BYTES ? 'warn' : 'ok',
        canSend: !over && encoded.trim() !== ''
    };
}
