// Counts, badges and the own avatar in Russian, in the built page over a fake shell: one found
// message, one loaded message and one block left take the singular form, the wallet's badges
// and the avatar beside «Вы» are Russian. Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePages, run, shot, testid, gotoPage, ME, SYNCED, row, entry, reads } from './helpers/pages_harness.mjs';

const openApp = usePages();

test('singular counts, badges and the own avatar in Russian', async () => {
    const page = await openApp({
        lang: 'ru',
        chats: { channels_1: [entry('fixture', ME)] },
        handlers: {
            // one block behind a peer's tip
            node_status: { value: { ...SYNCED, localHeight: 499, height: 499, blocksLeft: 1, synced: false } },
            node_read_channel: reads({ fixture: { value: { tip: 499, rows: [row(490, ME, 'hello')] } } })
        }
    });
    await run(page, 6100);
    assert.match(await testid(page, 'node-status').innerText(), /• 1 блок остался/);
    await page.locator('[data-channel="fixture"]').click();
    await run(page, 100);
    await testid(page, 'search-in-channel').click();
    await testid(page, 'sidebar-search').fill('HEL');
    await run(page, 50);
    const found = await testid(page, 'chat-search').innerText();
    assert.ok(found.includes('1 сообщение найдено'), found);
    assert.equal(await testid(page, 'chat-result').locator('.avatar').innerText(), 'В');
    assert.ok((await testid(page, 'chat-result').innerText()).includes('Вы'));
    await shot(page, 'ru-texts-chat-search');
    await testid(page, 'chat-result').click();
    await run(page, 50);
    await testid(page, 'pane-head').click();
    await run(page, 50);
    assert.ok((await page.locator('[role="dialog"]').innerText()).includes('1 сообщение загружено'));
    await page.keyboard.press('Escape');
    await gotoPage(page, 'settings');
    await page.locator('[data-tab="security"]').click();
    await run(page, 50);
    const tags = await page.locator('.walletrow .tag').allInnerTexts();
    assert.deepEqual(tags, ['ОСН.', 'АКТИВЕН']);
    await shot(page, 'ru-texts-security');
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
});
