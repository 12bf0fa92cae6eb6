// Search and channel preferences in the built page over a fake shell: the blockchain lookup
// (hyphen, followed name, one lookup a second after the last keystroke), preview and ADD,
// the context menu's pin and mute, colour themes, the in-channel search and the sidebar's
// drag into the rail and back. Screenshots go to <build>/screenshots/web-pages/.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, run, shot, testid, cmds, ME, OTHER, row, entry, reads
} from './helpers/pages_harness.mjs';

const openApp = usePages();

describe('search and preferences', () => {
    test('lookup, preview, context menu, themes and the rail', async () => {
        const page = await openApp({
            chats: { channels_1: [entry('fixture', ME), entry('news', OTHER)] },
            handlers: {
                node_read_channel: reads({
                    news: { value: { tip: 500, rows: [row(480, OTHER, 'news one'), row(481, OTHER, 'news two')] } },
                    newchan: { value: { tip: 500, rows: [row(100, OTHER, 'first   post'), row(101, OTHER, 'latest')] } },
                    fixture: { value: { tip: 500, rows: [row(490, ME, 'hello')] } }
                })
            }
        });
        const lookups = async () => (await cmds(page, 'node_read_channel')).filter((a) => a.n === 50);
        await testid(page, 'sidebar-search').click();
        await run(page, 50);
        assert.equal(await testid(page, 'search-panel').count(), 1);
        await shot(page, 'en-search-panel');

        await testid(page, 'sidebar-search').pressSequentially('my-chan');
        await run(page, 1500);
        assert.deepEqual(await lookups(), [], 'a hyphen never reaches the chain');
        assert.match(await testid(page, 'search-nothing').innerText(), /exact names: a-z, 0-9/);

        await testid(page, 'sidebar-search').fill('');
        await testid(page, 'sidebar-search').pressSequentially('news');
        await run(page, 1500);
        assert.deepEqual(await lookups(), [], 'a followed name is not looked up');

        await testid(page, 'sidebar-search').fill('');
        await testid(page, 'sidebar-search').pressSequentially('newchan', { delay: 20 });
        await run(page, 500);
        assert.match(await testid(page, 'search-nothing').innerText(), /Searching blockchain/);
        await shot(page, 'en-search-searching');
        await run(page, 700);
        assert.deepEqual(await lookups(), [{ name: 'newchan', n: 50 }], 'one lookup after the last keystroke');
        assert.match(await testid(page, 'found-channel').innerText(), /2 messages · latest/);
        await shot(page, 'en-search-found');
        await testid(page, 'found-channel').click();
        await run(page, 100);
        assert.equal(await testid(page, 'pane-name').textContent(), '#newchan');
        assert.equal(await testid(page, 'add-bar').count(), 1);
        await shot(page, 'en-channel-preview');
        await testid(page, 'add-bar').click();
        await run(page, 100);
        assert.equal(await testid(page, 'toast-text').innerText(), 'Channel added #newchan');
        // the search text keeps filtering the list until it is cleared
        assert.deepEqual(await page.locator('[data-channel]').evaluateAll((els) => els.map((e) => e.dataset.channel)), ['newchan']);
        await testid(page, 'search-clear').click();
        await run(page, 50);
        assert.equal(await page.locator('[data-channel]').count(), 3);

        // Context menu: pin news, so it sorts first; mute it.
        await page.locator('[data-channel="news"]').click({ button: 'right' });
        await run(page, 50);
        await shot(page, 'en-context-menu');
        await testid(page, 'ctx-menu').getByText('Pin', { exact: true }).click();
        await run(page, 50);
        const order = await page.locator('[data-channel]').evaluateAll((els) => els.map((e) => e.dataset.channel));
        assert.equal(order[0], 'news');
        await page.locator('[data-channel="news"]').click({ button: 'right' });
        await testid(page, 'ctx-menu').getByText('Mute', { exact: true }).click();
        await run(page, 50);
        assert.equal(await testid(page, 'toast-text').innerText(), '#news muted.');

        await run(page, 7100); // the toast over the header buttons goes
        // Colour theme of the open channel.
        await page.locator('[data-channel="fixture"]').click();
        await run(page, 100);
        await testid(page, 'more').click();
        await testid(page, 'set-wallpaper').click();
        await page.locator('[data-theme="t_clay"]').click();
        await run(page, 300);
        assert.match(await testid(page, 'messages').evaluate((e) => e.style.background), /radial-gradient/);
        await shot(page, 'en-channel-theme');

        // In-channel search.
        await testid(page, 'search-in-channel').click();
        await testid(page, 'sidebar-search').fill('HEL');
        await run(page, 50);
        assert.equal(await testid(page, 'chat-result').count(), 1);
        await shot(page, 'en-chat-search');
        await testid(page, 'chat-result').click();
        await run(page, 50);

        // Sidebar drag: below 188 turns into the rail, beyond 150 back to full at 252.
        const handle = testid(page, 'sidebar-handle');
        const drag = async (dx) => {
            const b = await handle.boundingBox();
            await page.mouse.move(b.x + 2, b.y + 300);
            await page.mouse.down();
            await page.mouse.move(b.x + 2 + dx, b.y + 300, { steps: 4 });
            await page.mouse.up();
            await run(page, 50);
        };
        await drag(-160);
        assert.equal(await testid(page, 'sidebar').getAttribute('data-mode'), 'rail');
        assert.equal(Math.round((await testid(page, 'sidebar').boundingBox()).width), 76);
        await shot(page, 'en-sidebar-rail');
        await drag(80);
        assert.equal(await testid(page, 'sidebar').getAttribute('data-mode'), 'full');
        assert.equal(Math.round((await testid(page, 'sidebar').boundingBox()).width), 252);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
