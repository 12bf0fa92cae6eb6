// The text clipboard menu in the built page: nothing opens on an empty spot (and the web
// view's own menu is suppressed), a text field offers Copy/Cut/Paste/Select all by its
// selection, a password field only Paste; Cut and Paste edit the field as typing would.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, run, shot } from './helpers/core_harness.mjs';
import { ctx, useBrowser, base, settingsDisk, testid, stepOf } from './helpers/core_onboarding_cases.mjs';

useBrowser();

const items = (page) => testid(page, 'clipmenu').locator('button').allInnerTexts();

test('clipboard menu on empty spots, text fields and password fields', async () => {
    const page = await openPage(ctx.browser, ctx.server.url, {
        handlers: base(), disk: settingsDisk({ nodeMode: 'advanced' }),
    });
    await run(page, 2500);
    assert.equal(await stepOf(page), 'node');
    await page.evaluate(() => {
        window.__menuDefault = [];
        window.addEventListener('contextmenu', (e) => window.__menuDefault.push(e.defaultPrevented));
    });

    await page.mouse.click(1000, 700, { button: 'right' });
    await run(page, 50);
    assert.equal(await testid(page, 'clipmenu').count(), 0);
    assert.deepEqual(await page.evaluate(() => window.__menuDefault), [true]);

    const peer = testid(page, 'node-peer');
    await peer.fill('10.0.0.5:1111');
    await peer.click({ button: 'right' });
    await run(page, 50);
    assert.deepEqual(await items(page), ['Copy', 'Paste', 'Select all']);
    await shot(page, 'en-22-clipmenu-field');
    await testid(page, 'clipmenu').getByText('Select all').click();
    await peer.click({ button: 'right' });
    await run(page, 50);
    assert.deepEqual(await items(page), ['Copy', 'Cut', 'Paste', 'Select all']);
    await testid(page, 'clipmenu').getByText('Cut').click();
    await run(page, 100);
    assert.equal(await peer.inputValue(), '');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '10.0.0.5:1111');
    assert.equal(await testid(page, 'toast-text').innerText(), 'Copied');

    await testid(page, 'node-port').click({ button: 'right' });
    await run(page, 50);
    await page.keyboard.press('Escape');
    await run(page, 50);
    assert.equal(await testid(page, 'clipmenu').count(), 0, 'Escape closes the menu');
    await peer.click({ button: 'right' });
    await run(page, 50);
    await testid(page, 'clipmenu').getByText('Paste').click();
    await run(page, 100);
    assert.equal(await peer.inputValue(), '10.0.0.5:1111');

    // the typed value reaches the node start, so the paste was announced as input
    await testid(page, 'node-start').click();
    await run(page, 100);
    const start = await page.evaluate(() => window.__shellCalls.find((c) => c.cmd === 'node_start'));
    assert.equal(start.args.peer, '10.0.0.5:1111');

    await testid(page, 'choose-create').click();
    await run(page, 50);
    const pw = testid(page, 'create-password');
    await pw.fill('Secret123');
    await pw.click({ button: 'right' });
    await run(page, 50);
    assert.deepEqual(await items(page), ['Paste']);
    await shot(page, 'en-23-clipmenu-password');
    await page.mouse.click(1000, 700);
    await run(page, 50);
    assert.equal(await testid(page, 'clipmenu').count(), 0, 'a press outside closes the menu');
    await page.context().close();
});
