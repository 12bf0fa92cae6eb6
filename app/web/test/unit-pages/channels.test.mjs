import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    matchPending, refreshEntry, mergeSummaries, sortChannels, channelKey, conf, confMark,
    showsDot, chatHasUnread, parseNodeTime, activityTime, rowsToMessages, ownerAfterRead,
    isReadOnly, listTime, dayLabel, lookupWanted, searchMessages, splitMatch, messageId,
    channelLink, messageLink, authorColor, searchColor, pendingId
} from '../../src/lib/chat/channels.js';

const ME = 'a'.repeat(64);
const OTHER = 'b'.repeat(64);
const row = (h, from, text, time = '2026-03-01 10:00:00 UTC') => ({ h, from, text, time });
const pend = (text, postedHeight, ts = 1) => ({ id: 'p' + ts, author: ME, text, ts, pending: true, postedHeight });

test('pending messages leave only for a matching row at or above their posting height', () => {
    const cases = [
        // [name, pending, rows, texts left]
        ['same words in an older row keep it', [pend('hi', 50)], [row(10, ME, 'hi')], ['hi']],
        ['arrived at a later height', [pend('hi', 50)], [row(51, ME, 'hi')], []],
        ['arrived at the posting height', [pend('hi', 50)], [row(50, ME, 'hi')], []],
        ['another author keeps it', [pend('hi', 50)], [row(51, OTHER, 'hi')], ['hi']],
        ['author compared without case', [pend('hi', 50)], [row(51, ME.toUpperCase(), 'hi')], []],
        ['encoded row text compared decoded', [pend('a\nb', 5)], [row(6, ME, 'a  b')], []],
        ['different text keeps it', [pend('hi', 5)], [row(6, ME, 'hi!')], ['hi']],
        ['two copies, one arrived', [pend('x', 5, 1), pend('x', 5, 2)], [row(6, ME, 'x')], ['x']],
        ['two copies, both arrived', [pend('x', 5, 1), pend('x', 6, 2)], [row(6, ME, 'x'), row(7, ME, 'x')], []],
        ['one old and one new row for two posts', [pend('x', 5, 1), pend('x', 9, 2)],
            [row(6, ME, 'x'), row(7, ME, 'x')], ['x']],
        ['no rows', [pend('x', 5)], [], ['x']]
    ];
    for (const [name, pending, rows, left] of cases) {
        assert.deepEqual(matchPending(pending, rows).map((p) => p.text), left, name);
    }
    // the copy posted later is the one kept
    const kept = matchPending([pend('x', 5, 1), pend('x', 9, 2)], [row(6, ME, 'x')]);
    assert.equal(kept[0].ts, 2);
});

test('list refresh: unread counts only newer rows by others', () => {
    const rows = [row(3, OTHER, 'o1'), row(5, ME, 'mine'), row(6, OTHER, 'o2'), row(7, OTHER, 'last  line')];
    const entry = { id: 'c', name: 'c', owner: 'free', unread: 9, lastText: '', lastTs: 0, lastAuthor: '' };
    const cases = [
        // [name, opts, unread, seen]
        ['seen at 4', { seen: 4 }, 2, 4],
        ['seen at 7', { seen: 7 }, 0, 7],
        ['never seen', { seen: undefined }, 0, 7],
        ['muted', { seen: 1, muted: true }, 0, 7],
        ['active', { seen: 1, active: true }, 0, 7]
    ];
    for (const [name, opts, unread, seen] of cases) {
        const r = refreshEntry(entry, rows, { ownAddress: ME.toUpperCase(), ...opts });
        assert.equal(r.entry.unread, unread, name);
        assert.equal(r.seen, seen, name);
        assert.equal(r.entry.owner, OTHER);
        assert.equal(r.entry.lastText, 'last\nline');
        assert.equal(r.entry.lastAuthor, OTHER);
    }
    const same = refreshEntry(entry, [], { seen: 2, ownAddress: ME });
    assert.equal(same.entry, entry);
    assert.equal(same.seen, 2);
});

test('own-channel summaries merge into the list', () => {
    const list = [{ id: 'x', name: 'x', owner: OTHER, unread: 2, lastText: 'old', lastTs: 5, lastAuthor: OTHER }];
    const merged = mergeSummaries(list, [
        { name: 'x', activity: '3 msgs • 2026-03-01 10:00:00 UTC', last_text: '' },
        { name: 'mine', activity: '', last_text: 'p1   p2' },
        { name: '  ', activity: '', last_text: '' }
    ], ME, 1234);
    assert.equal(merged.length, 2);
    assert.deepEqual(merged[0], { ...list[0], lastTs: Date.parse('2026-03-01T10:00:00Z') });
    assert.equal(merged[1].owner, ME);
    assert.equal(merged[1].lastText, 'p1\n\np2');
    assert.equal(merged[1].lastTs, 1234);
    assert.equal(list[0].lastTs, 5, 'input untouched');
});

test('node times', () => {
    assert.equal(parseNodeTime('2026-03-01 10:00:00 UTC', 1), Date.parse('2026-03-01T10:00:00Z'));
    assert.equal(parseNodeTime('', 77), 77);
    assert.equal(parseNodeTime('garbage', 77), 77);
    assert.equal(parseNodeTime('1797483483', 77), 1797483483000);
    assert.equal(activityTime('a • b • ', 9), 9);
});

test('sorting: pins first, later pin first, then newer message', () => {
    const e = (id, ts) => ({ id, lastTs: ts });
    const list = [e('a', 10), e('b', 30), e('c', 20), e('d', 5), e('f', 5)];
    const pins = { [channelKey('d')]: 100, [channelKey('a')]: 200 };
    assert.deepEqual(sortChannels(list, pins, (x) => x.lastTs).map((x) => x.id), ['a', 'd', 'b', 'c', 'f']);
    assert.deepEqual(sortChannels(list, {}, (x) => x.lastTs).map((x) => x.id), ['b', 'c', 'a', 'd', 'f']);
});

test('unread dot and flag', () => {
    const cases = [
        // [unread, manual, active, muted, dot, flag]
        [2, false, false, false, true, true],
        [0, true, false, false, true, true],
        [0, false, false, false, false, false],
        [2, false, true, false, false, true],
        [2, true, false, true, false, true]
    ];
    for (const [unread, manualMark, active, muted, dot, flag] of cases) {
        assert.equal(showsDot({ unread }, { active, muted, manualMark }), dot);
        assert.equal(chatHasUnread({ unread }, manualMark), flag);
    }
});

test('confirmation marks of channel messages', () => {
    const cases = [
        // [message, height, confirmations, mark]
        [{ block: 100 }, 100, 1, 'count'],
        [{ block: 100 }, 105, 6, 'count'],
        [{ block: 100 }, 106, 7, 'done'],
        [{ block: 100 }, 99, 0, 'none'],
        [{ block: 1 }, 5000, 999, 'done'],
        [{}, 50, 0, 'none'],
        [{ pending: true }, 50, 0, 'pending']
    ];
    for (const [m, h, n, kind] of cases) {
        assert.equal(conf(m, h), n);
        assert.equal(confMark(m, h).kind, kind);
    }
    assert.equal(confMark({ block: 100 }, 102).text, '3/7');
});

test('rows become messages; owner and read-only rules', () => {
    const msgs = rowsToMessages([row(4, OTHER, 'a   b'), row(4, ME, 'c')], 0);
    assert.deepEqual(msgs.map((m) => m.id), ['m4_0_bbbbbbbb', 'm4_1_aaaaaaaa']);
    assert.equal(msgs[0].text, 'a\n\nb');
    assert.equal(msgs[0].block, 4);
    assert.equal(messageId(9, 2, 'abc'), 'm9_2_abc');
    assert.equal(ownerAfterRead([row(1, OTHER.toUpperCase(), 'x')], 'free', true), OTHER);
    assert.equal(ownerAfterRead([], OTHER, true), 'free');
    assert.equal(ownerAfterRead([], OTHER, false), OTHER);
    assert.equal(isReadOnly(OTHER, ME, false), true);
    assert.equal(isReadOnly(OTHER, ME, true), false);
    assert.equal(isReadOnly('free', ME, false), false);
    assert.equal(isReadOnly(ME.toUpperCase(), ME, false), false);
    assert.equal(isReadOnly('', ME, false), false);
    assert.match(pendingId(), /^p[0-9a-f]{8}$/);
});

test('list times and day labels', () => {
    const now = new Date(2026, 2, 11, 15, 30).getTime(); // Wednesday
    const at = (d, h = 9, m = 5) => new Date(2026, 2, d, h, m).getTime();
    assert.equal(listTime(at(11), now), '09:05');
    assert.equal(listTime(at(10), now), 'Tue');
    assert.equal(listTime(at(5), now), 'Thu');
    assert.equal(listTime(at(4), now), 'Mar 4');
    assert.equal(listTime(0, now), '');
    assert.equal(dayLabel(at(11), now), 'Today');
    assert.equal(dayLabel(at(10), now), 'Yesterday');
    assert.equal(dayLabel(at(2), now), 'March 2');
});

test('search: lookup condition, message filter and highlight', () => {
    const followed = ['news'];
    assert.equal(lookupWanted('fixture', followed, true), true);
    assert.equal(lookupWanted('  Fixture ', followed, true), true);
    assert.equal(lookupWanted('my-chan', followed, true), false);
    assert.equal(lookupWanted('news', followed, true), false);
    assert.equal(lookupWanted('fixture', followed, false), false);
    assert.equal(lookupWanted('x'.repeat(33), followed, true), false);
    const msgs = [{ text: 'Hello world' }, { text: 'nothing' }, { text: 'WORLD peace' }];
    assert.deepEqual(searchMessages(msgs, ' World ').map((m) => m.text), ['WORLD peace', 'Hello world']);
    assert.deepEqual(searchMessages(msgs, ''), []);
    assert.deepEqual(splitMatch('Hello World', 'world'), { before: 'Hello ', match: 'World', after: '' });
});

test('links and colours', () => {
    assert.ok(channelLink('a b').endsWith('#/c/a%20b'));
    assert.ok(messageLink('c', 'm1_0_ab').endsWith('#/c/c/m/m1_0_ab'));
    // 'a' is 97: sixteen of them sum to 1552, 1552 % 7 = 5; twelve sum to 1164, % 10 = 4
    assert.equal(authorColor(ME), '#7FB3B0');
    assert.equal(searchColor(ME), '#A87FB0');
});
