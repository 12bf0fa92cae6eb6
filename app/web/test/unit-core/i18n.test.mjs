import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import {
    Translator, translate, englishRemaps, russianTexts,
} from '../../src/lib/i18n.js';
import { BLOCK_REWARD_TEXT, POOL_INFO_TEXT } from '../../src/lib/constants.js';

const expectedKeys = JSON.parse(
    readFileSync(new URL('./fixtures/dictionary-keys.json', import.meta.url), 'utf8'));

test('the dictionary holds exactly the 645 interface texts, in order', () => {
    assert.equal(expectedKeys.length, 645);
    assert.deepEqual(Object.keys(russianTexts), expectedKeys);
    assert.ok(expectedKeys.includes(BLOCK_REWARD_TEXT));
    assert.ok(expectedKeys.includes(POOL_INFO_TEXT));
    // the node program is named as on this platform
    assert.ok(expectedKeys.includes('Path to varnok (the node)'));
    assert.ok(!expectedKeys.some((k) => k.includes('varnok.exe')));
});

test('every entry is a non-empty Russian text different from its key', () => {
    for (const [key, text] of Object.entries(russianTexts)) {
        assert.equal(typeof text, 'string', key);
        assert.notEqual(text.trim(), '', key);
        assert.notEqual(text, key, key);
        assert.match(text, /[а-яё]/i, `no Cyrillic in the text of "${key}"`);
    }
    // edge blanks belong to the pieces they join
    for (const [key, text] of Object.entries(russianTexts)) {
        assert.equal(key.startsWith(' '), text.startsWith(' '), key);
        assert.equal(key.endsWith(' '), text.endsWith(' '), key);
    }
});

test('the nine remaps replace chat wording by channel wording', () => {
    assert.equal(Object.keys(englishRemaps).length, 9);
    for (const [from, to] of Object.entries(englishRemaps)) {
        assert.ok(from in russianTexts, from);
        assert.ok(to in russianTexts, to);
    }
});

test('translation: remap first, then the display text, then the text passed', () => {
    const cases = [
        ['Open', 'en', 'Create'],
        ['Open', 'ru', 'Создать'],
        ['Create', 'ru', 'Создать'],
        ['Chats', 'en', 'Channels'],
        ['Chats', 'ru', 'Каналы'],
        ['Channels', 'ru', 'Каналы'],
        ['Back to chats', 'en', 'Back to channels'],
        ['Starting Varnok…', 'ru', 'Запуск Varnok…'],
        ['Synced', 'ru', 'синхронизировано'],
        ['peer tips', 'ru', 'tip-ов пиров'],
        ['MAIN', 'ru', 'ОСН.'],
        ['You: ', 'ru', 'Вы: '],
        [' - over the limit, sending blocked', 'ru', ' - превышен лимит, отправка заблокирована'],
        ['Seed phrase must be 12–24 words.', 'ru', 'Сид-фраза должна содержать 12–24 слова.'],
        ['Lite wallet node', 'ru', 'Lite-нода кошелька'],
        ['New private chat', 'ru', 'Личные сообщения отключены'],
        ['Wallet', 'en', 'Wallet'],
        // not in either table: passes through unchanged
        ['insufficient funds', 'ru', 'insufficient funds'],
        ['<img src=x onerror=alert(1)>', 'ru', '<img src=x onerror=alert(1)>'],
        ['ab'.repeat(32), 'ru', 'ab'.repeat(32)],
        ['You:', 'ru', 'You:'], // the key carries its blank
        ['Could not save settings:', 'ru', 'Не удалось сохранить настройки:'],
        ['No Theme', 'ru', 'Без темы'],
        ['No Theme', 'en', 'No Theme'],
        ['Could not save settings:', 'en', 'Could not save settings:'],
    ];
    for (const [text, lang, want] of cases) assert.equal(translate(text, lang), want, `${lang}: ${text}`);
    const sync1 = 'Check your connection and network synchronization. Wait until the node is fully ' +
        'synced before sending messages, adding channels or sending coins.';
    const sync2 = 'Wait until the node finishes synchronization before sending messages, adding ' +
        'channels or sending coins.';
    assert.equal(translate(sync1, 'ru'), translate(sync2, 'ru'));
});

test('pieced texts translate each piece', () => {
    const tr = new Translator();
    tr.setLang('ru');
    const text = tr.t('Could not load') + ' #' + 'varnoknews' + ': ' + 'timeout';
    assert.equal(text, russianTexts['Could not load'] + ' #varnoknews: timeout');
    tr.setLang('xx');
    assert.equal(tr.lang, 'ru');
    tr.setLang('en');
    assert.equal(tr.t('Could not load'), 'Could not load');
});
