import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    THEMES, themeColor, themeBackground, togglePin, toggleMute, addRecent, visibleRecents,
    menuPosition, sidebarDrag, MAX_RECENTS
} from '../../src/lib/chat/prefs.js';

test('eight colour themes', () => {
    assert.deepEqual(THEMES.map((t) => t.id + ' ' + t.color), [
        't_teal #4FA3A0', 't_blue #5E86C9', 't_indigo #7E6FD0', 't_green #5BA672',
        't_amber #C08A4C', 't_rose #C77E94', 't_violet #9C7BD4', 't_clay #C2695E'
    ]);
    assert.equal(themeColor(''), '');
    assert.equal(themeBackground(''), '');
    assert.match(themeBackground('t_clay'), /#C2695E 24%.*#C2695E 12%/);
});

test('pins and mutes toggle', () => {
    const p1 = togglePin({}, 'channel:a', 10);
    assert.deepEqual(p1, { 'channel:a': 10 });
    assert.deepEqual(togglePin(p1, 'channel:a', 20), {});
    const m1 = toggleMute({}, 'channel:a');
    assert.deepEqual(m1, { muted: { 'channel:a': 'forever' }, on: true });
    assert.deepEqual(toggleMute(m1.muted, 'channel:a'), { muted: {}, on: false });
});

test('recents: newest first, no duplicates, at most 14', () => {
    let r = [];
    for (let i = 0; i < 20; i += 1) r = addRecent(r, { kind: 'channel', id: 'c' + i });
    assert.equal(r.length, MAX_RECENTS);
    assert.equal(r[0].id, 'c19');
    r = addRecent(r, { kind: 'channel', id: 'c10' });
    assert.equal(r.length, MAX_RECENTS);
    assert.deepEqual(r.slice(0, 2).map((x) => x.id), ['c10', 'c19']);
    assert.equal(r.filter((x) => x.id === 'c10').length, 1);
    assert.deepEqual(visibleRecents(r, ['c19', 'c6']).map((x) => x.id), ['c19', 'c6']);
});

test('context menu stays 8 pixels inside the window', () => {
    const cases = [
        // [x, y, left, top] for a 200x150 menu in a 1000x800 window
        [100, 100, 100, 100],
        [792, 100, 792, 100],
        [793, 100, 593, 100],
        [150, 700, 150, 642],
        [100, 642, 100, 642],
        [150, 100, 150, 100]
    ];
    for (const [x, y, left, top] of cases) assert.deepEqual(menuPosition(x, y, 200, 150, 1000, 800), { left, top });
    // a menu too wide for the left side stays 8 pixels from the edge
    assert.deepEqual(menuPosition(50, 10, 200, 150, 240, 100), { left: 8, top: 8 });
});

test('sidebar drag thresholds', () => {
    const cases = [
        // [mode, width, dx, window, result]
        ['full', 332, -100, 1400, { mode: 'full', width: 252 }],
        ['full', 332, -144, 1400, { mode: 'full', width: 252 }],
        ['full', 332, -145, 1400, { mode: 'rail', width: 332 }],
        ['full', 332, 50, 1400, { mode: 'full', width: 382 }],
        ['full', 332, 900, 1400, { mode: 'full', width: 700 }],
        ['full', 332, -1000, 1400, { mode: 'rail', width: 332 }],
        ['rail', 332, 74, 1400, { mode: 'rail', width: 332 }],
        ['rail', 332, 75, 1400, { mode: 'full', width: 252 }],
        ['rail', 300, 1000, 1400, { mode: 'full', width: 252 }]
    ];
    for (const [mode, width, dx, win, want] of cases) {
        assert.deepEqual(sidebarDrag(mode, width, dx, win), want, `${mode} ${dx}`);
    }
});
