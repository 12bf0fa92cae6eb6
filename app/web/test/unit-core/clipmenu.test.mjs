import { test } from 'node:test';
import assert from 'node:assert/strict';
import { menuItems, placeMenu, isWritableField } from '../../src/lib/clipmenu.js';

test('clipboard menu items by kind', () => {
    const cases = [
        [{ kind: 'editable', hasSelection: true }, ['Copy', 'Cut', 'Paste', 'Select all']],
        [{ kind: 'editable', hasSelection: false }, ['Copy', 'Paste', 'Select all']],
        [{ kind: 'editable', hasSelection: true, password: true }, ['Paste']],
        [{ kind: 'selection', hasSelection: true }, ['Copy']],
        [{ kind: 'copyText' }, ['Copy']],
    ];
    for (const [args, want] of cases) assert.deepEqual(menuItems(args), want, JSON.stringify(args));
});

test('the menu stays 8 pixels inside the window', () => {
    const cases = [
        [[100, 100, 160, 120, 1200, 800], { x: 100, y: 100 }],
        [[1190, 790, 160, 120, 1200, 800], { x: 1032, y: 672 }],
        [[2, 3, 160, 120, 1200, 800], { x: 8, y: 8 }],
        [[50, 50, 500, 500, 300, 300], { x: 8, y: 8 }],
    ];
    for (const [args, want] of cases) assert.deepEqual(placeMenu(...args), want);
});

test('writable fields', () => {
    const cases = [
        [{ tagName: 'INPUT', type: 'text' }, true],
        [{ tagName: 'INPUT', type: 'password' }, true],
        [{ tagName: 'INPUT', type: 'checkbox' }, false],
        [{ tagName: 'INPUT', type: 'text', disabled: true }, false],
        [{ tagName: 'TEXTAREA', readOnly: true }, false],
        [{ tagName: 'TEXTAREA' }, true],
        [{ tagName: 'DIV' }, false],
        [null, false],
    ];
    for (const [el, want] of cases) assert.equal(isWritableField(el), want, JSON.stringify(el));
});
