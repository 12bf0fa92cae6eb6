import { test } from 'node:test';
import assert from 'node:assert/strict';
import { passwordOk, seedPhraseOk, seedWords } from '../../src/lib/validators.js';

test('password needs 8 code points and a capital of any script', () => {
    const cases = [
        ['Abcdefgh', true],
        ['abcdefgh', false],
        ['Abcdefg', false],
        ['пароль1Ж', true],          // Cyrillic capital
        ['ΑΒγδεζηθ', true],          // Greek capitals
        ['Abcdefg😀', true],         // 7 letters + one astral character = 8 code points
        ['Ab😀😀', false],           // 6 UTF-16 units over 4 code points
        ['12345678', false],
        ['日本語日本語日本', false],   // no case at all
        ['ABCDEFGH', true],
        ['        ', false],
        ['ǅabcdefg', false],         // title case: upper-casing changes it
    ];
    for (const [pw, want] of cases) assert.equal(passwordOk(pw), want, pw);
});

test('seed phrase takes 12 to 24 words split at runs of white space', () => {
    const words = (n, sep = ' ') => Array.from({ length: n }, (_, i) => 'w' + i).join(sep);
    const cases = [
        [words(11), false],
        [words(12), true],
        [words(13), true],
        [words(24), true],
        [words(25), false],
        ['  ' + words(12, ' \t\n ') + '  ', true],
        [words(12, '\u00a0'), true],
        ['', false],
        ['   ', false],
    ];
    for (const [phrase, want] of cases) assert.equal(seedPhraseOk(phrase), want, phrase);
    assert.deepEqual(seedWords('  a  b\tc  '), ['a', 'b', 'c']);
});
