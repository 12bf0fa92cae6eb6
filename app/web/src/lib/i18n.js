// Translation: English texts are the keys; `t` applies the channel-wording remaps first, then
// (in Russian) looks the display text up, then the text as passed, else returns it unchanged.
// Texts built from pieces are translated piece by piece by the caller:
//     t('Could not read balance:') + ' ' + error
//
//   const tr = new Translator();  tr.setLang('ru');  tr.t('Open') === 'Создать'
//   translate(text, lang)         the same function without an object
//
// Texts left untranslated on purpose (clipboard menu items, "Copied", "MAIN"/"ACTIVE" tags,
// language names, "Stopping miner…") are simply not passed to t by the views.

import { russianTexts } from './ru.js';

export { russianTexts };

export const englishRemaps = Object.freeze({
    'Open channel': 'Create channel',
    'Open': 'Create',
    'New channel or chat': 'Create channel',
    'Chats': 'Channels',
    'No chats yet': 'No channels yet',
    'No chats match': 'No channels match',
    'Open a channel to start': 'Create a channel to start',
    'Back to chats': 'Back to channels',
    'Mining runs in the background: the wallet and chats stay fully usable while it works.':
        'Mining runs in the background: the wallet and channels stay fully usable while it works.',
});

export const LANGUAGES = Object.freeze([
    { code: 'en', name: 'English' },
    { code: 'ru', name: 'Русский' },
]);

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function translate(text, lang) {
    const display = own(englishRemaps, text) ? englishRemaps[text] : text;
    if (lang !== 'ru') return display;
    if (own(russianTexts, display)) return russianTexts[display];
    if (own(russianTexts, text)) return russianTexts[text];
    return display;
}

export class Translator {
    constructor(lang = 'en') {
        this.lang = lang === 'ru' ? 'ru' : 'en';
        this.t = (text) => translate(text, this.lang);
    }

    setLang(lang) {
        if (lang === 'en' || lang === 'ru') this.lang = lang;
    }
}
