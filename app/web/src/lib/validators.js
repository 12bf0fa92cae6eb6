// Local checks of the onboarding forms. Lengths are counted in Unicode code points and
// capitals in any script: a character unchanged by upper-casing and changed by lower-casing.
//
//   seedWords(phrase)          the trimmed phrase split at runs of white space
//   seedPhraseOk(phrase)       12 to 24 words
//   passwordOk(password)       at least 8 code points and one capital letter
//   hasUppercase(text)
//   portOk(text)               blank (the node's own default) or a whole number 1..65535

export const SEED_MIN_WORDS = 12;
export const SEED_MAX_WORDS = 24;
export const PASSWORD_MIN_LENGTH = 8;

export function seedWords(phrase) {
    const trimmed = String(phrase ?? '').trim();
    return trimmed === '' ? [] : trimmed.split(/\s+/u);
}

export function seedPhraseOk(phrase) {
    const n = seedWords(phrase).length;
    return n >= SEED_MIN_WORDS && n <= SEED_MAX_WORDS;
}

export function hasUppercase(text) {
    for (const ch of String(text ?? '')) {
        if (ch.toUpperCase() === ch && ch.toLowerCase() !== ch) return true;
    }
    return false;
}

export function passwordOk(password) {
    const s = String(password ?? '');
    return [...s].length >= PASSWORD_MIN_LENGTH && hasUppercase(s);
}

export function portOk(text) {
    const s = String(text ?? '').trim();
    if (s === '') return true;
    return /^\d{1,5}$/.test(s) && Number(s) >= 1 && Number(s) <= 65535;
}
