// Translation: English texts are the keys; `t` applies the channel-wording remaps first, then
// (in Russian) looks the display text up, then the text as passed, else returns it unchanged.
// Texts built from pieces are translated piece by piece by the caller:
//     t('Could not read balance:') + ' ' + error
//
//   const tr = new Translator();  tr.setLang('ru');  tr.t('Open') === 'Создать'
//   translate(text, lang)         the same function without an object
//
// Counted texts take the plural form of the language's rules (Intl.PluralRules):
//     countText(1, 'messages found', 'en') === '1 message found'
//     countText(5, 'messages found', 'ru') === '5 сообщений найдено'
//
// Texts left untranslated on purpose (clipboard menu items, "Copied", language names,
// "Stopping miner…") are simply not passed to t by the views.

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

// The forms of each counted text, by language and plural category; a category a language
// lacks falls back to its "other".
const COUNTED = Object.freeze({
    'messages': {
        en: { one: 'message', other: 'messages' },
        ru: { one: 'сообщение', few: 'сообщения', many: 'сообщений', other: 'сообщения' },
    },
    'messages found': {
        en: { one: 'message found', other: 'messages found' },
        ru: { one: 'сообщение найдено', few: 'сообщения найдено', many: 'сообщений найдено',
            other: 'сообщения найдено' },
    },
    'messages loaded': {
        en: { one: 'message loaded', other: 'messages loaded' },
        ru: { one: 'сообщение загружено', few: 'сообщения загружено', many: 'сообщений загружено',
            other: 'сообщения загружено' },
    },
    'blocks left': {
        en: { one: 'block left', other: 'blocks left' },
        ru: { one: 'блок остался', few: 'блока осталось', many: 'блоков осталось',
            other: 'блока осталось' },
    },
    'blocks': {
        en: { one: 'block', other: 'blocks' },
        ru: { one: 'блок', few: 'блока', many: 'блоков', other: 'блока' },
    },
});

const pluralRules = {};
const rulesFor = (lang) => (pluralRules[lang] ??= new Intl.PluralRules(lang));

// The form of a counted text for `count`; `shown` is how the number is written.
export function countText(count, key, lang, shown = String(count)) {
    const code = lang === 'ru' ? 'ru' : 'en';
    const forms = COUNTED[key]?.[code];
    if (!forms) return shown + ' ' + key;
    const n = Number(count);
    const form = forms[rulesFor(code).select(Number.isFinite(n) ? n : 0)] ?? forms.other;
    return shown + ' ' + form;
}
