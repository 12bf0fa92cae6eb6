import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    encodeBlob, decodeBlob, isChatsKey, blobNameFor, blobScrambleKey,
} from '../../src/lib/blob.js';

test('the scramble key is 15 printable ASCII characters', () => {
    assert.equal(blobScrambleKey.length, 15);
    assert.match(blobScrambleKey, /^[\x20-\x7e]{15}$/);
});

test('a blob is Base64 of the JSON UTF-8 bytes XOR the key over the whole text', () => {
    const map = { lang: 'ru', label: 'Кошелёк 😀', n: [1, 2] };
    const blob = encodeBlob(map);
    assert.match(blob, /^[A-Za-z0-9+/]*={0,2}$/);
    const raw = Buffer.from(blob, 'base64');
    const key = Buffer.from(blobScrambleKey, 'ascii');
    const plain = Buffer.from(raw.map((b, i) => b ^ key[i % 15]));
    assert.equal(plain.toString('utf8'), JSON.stringify(map));
    assert.deepEqual(decodeBlob(blob), map);
});

test('large blobs round-trip through the chunked Base64', () => {
    const channels = Array.from({ length: 3000 }, (_, i) => ({ id: 'ch' + i, text: 'ж'.repeat(20) }));
    const map = { channels_1: channels };
    const blob = encodeBlob(map);
    assert.ok(blob.length > 100000);
    assert.deepEqual(decodeBlob(blob), map);
});

test('any decode failure gives an empty map', () => {
    const other = (text) => {
        const key = Buffer.from('another-key-123', 'ascii');
        const bytes = Buffer.from(text, 'utf8');
        return Buffer.from(bytes.map((b, i) => b ^ key[i % 15])).toString('base64');
    };
    const plainB64 = (text) => Buffer.from(text, 'utf8').toString('base64');
    const cases = [
        ['', 'empty'],
        [undefined, 'missing'],
        ['!!! not base64 !!!', 'not Base64'],
        [other('{"lang":"ru"}'), 'scrambled with another key'],
        [plainB64('{"lang":"ru"}'), 'not scrambled'],
        [encodeBlob([1, 2, 3]), 'a JSON list'],
        [encodeBlob('text'), 'a JSON string'],
        [encodeBlob(null), 'JSON null'],
        [encodeBlob({ a: 1 }).slice(0, -4), 'cut short'],
    ];
    for (const [blob, why] of cases) assert.deepEqual(decodeBlob(blob), {}, why);
});

test('keys go to chats.dat only for channel data', () => {
    const cases = [
        ['channels_1', 'chats.dat'], ['pending_1', 'chats.dat'], ['seen_1', 'chats.dat'],
        ['channels', 'settings.dat'], ['lang', 'settings.dat'], ['my_channels_1', 'settings.dat'],
        ['defaultChannelSeeded_varnoknews_1', 'settings.dat'],
    ];
    for (const [key, name] of cases) {
        assert.equal(blobNameFor(key), name, key);
        assert.equal(isChatsKey(key), name === 'chats.dat');
    }
});
