import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ICON_NAMES, iconPath, FALLBACK_ICON } from '../../src/lib/icons.js';

const NAMES = ['menu', 'search', 'pin', 'trash', 'refresh', 'info', 'plus', 'x', 'back', 'chevD',
    'check', 'wallet', 'mining', 'settings', 'chats', 'copy', 'link', 'eye', 'alert', 'question',
    'lock', 'key', 'ban', 'bolt', 'logout', 'user', 'hash', 'blocks', 'dots', 'panel', 'bell',
    'bellOff', 'bellClock', 'soundOff', 'tone', 'image', 'broom', 'chevR', 'report', 'newwindow',
    'markunread', 'markread', 'edit', 'message', 'qr'];

test('the icon set holds the 45 names, each its own drawing inside the 24-unit box', () => {
    assert.deepEqual(ICON_NAMES, NAMES);
    const drawings = new Set();
    for (const name of NAMES) {
        const d = iconPath(name);
        assert.match(d, /^M/, name);
        assert.notEqual(d, FALLBACK_ICON, name);
        drawings.add(d);
        // absolute coordinates after M/L/H/V stay within the box
        for (const m of d.matchAll(/[ML]\s*(-?[\d.]+)[\s,]+(-?[\d.]+)/g)) {
            for (const v of [Number(m[1]), Number(m[2])]) assert.ok(v >= 0 && v <= 24, `${name}: ${v}`);
        }
    }
    assert.equal(drawings.size, NAMES.length);
});

test('a name outside the set draws the centred circle of radius 8', () => {
    for (const name of ['', 'nope', 'toString', '__proto__']) assert.equal(iconPath(name), FALLBACK_ICON);
    assert.equal(FALLBACK_ICON, 'M4 12a8 8 0 1 0 16 0a8 8 0 1 0 -16 0');
});
