import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    encodeChannelText, decodeChannelText, utf8Bytes, composerCount, PAYLOAD_LIMIT
} from '../../src/lib/chat/text.js';

test('encodeChannelText turns lines into blank runs', () => {
    const cases = [
        ['a\n\nb\nc', 'a   b  c'],
        ['a\r\n\r\nb\rc', 'a   b  c'],
        ['a\r\rb', 'a   b'],
        ['\n\n  a  \n\n\n\nb\n\n', 'a   b'],
        ['one   two\tthree', 'one two three'],
        ['  x \u00a0 y  ', 'x y'],
        ['first para\n\n\nsecond', 'first para   second'],
        ['a\n \t \nb', 'a   b'],
        ['   \n\n \t\n', ''],
        ['', ''],
        ['привет\nмир', 'привет  мир']
    ];
    for (const [input, want] of cases) assert.equal(encodeChannelText(input), want, JSON.stringify(input));
});

test('decodeChannelText turns blank runs back into breaks', () => {
    const cases = [
        ['a   b  c', 'a\n\nb\nc'],
        ['a    b', 'a\n\nb'],
        ['a  b', 'a\nb'],
        ['a b', 'a b'],
        ['  lead', '\nlead'],
        ['tab\t\tstays', 'tab\t\tstays'],
        ['😀  😀', '😀\n😀'],
        ['', '']
    ];
    for (const [input, want] of cases) assert.equal(decodeChannelText(input), want, JSON.stringify(input));
});

test('decoding an encoded text gives the lines back with blank lines folded to one', () => {
    const cases = [
        ['a\nb', 'a\nb'],
        ['a\n\nb', 'a\n\nb'],
        ['a\n\n\n\nb', 'a\n\nb'],
        ['  a   b  \n c', 'a b\nc']
    ];
    for (const [input, want] of cases) assert.equal(decodeChannelText(encodeChannelText(input)), want);
});

test('byte counter limits and warning threshold', () => {
    const cases = [
        // [text, bytes, level, can send]
        ['x'.repeat(870), 870, 'ok', true],
        ['x'.repeat(871), 871, 'warn', true],
        ['x'.repeat(1024), 1024, 'warn', true],
        ['x'.repeat(1025), 1025, 'over', false],
        ['д'.repeat(512), 1024, 'warn', true],
        ['д'.repeat(512) + 'x', 1025, 'over', false],
        ['a\n\nb', 5, 'ok', true],
        [' \n\n  \n', 0, 'ok', false]
    ];
    for (const [text, bytes, level, canSend] of cases) {
        const c = composerCount(text);
        assert.equal(c.n, bytes, text.slice(0, 10));
        assert.equal(c.tx, bytes + 177);
        assert.equal(c.level, level);
        assert.equal(c.canSend, canSend);
        assert.equal(c.over, bytes > PAYLOAD_LIMIT);
    }
    assert.equal(utf8Bytes('д'), 2);
    assert.equal(utf8Bytes('😀'), 4);
});
