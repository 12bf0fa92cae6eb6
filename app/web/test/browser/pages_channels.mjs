// Channels in the built page over a fake shell, in English and Russian:
//   1. open a channel, post "a", an empty line, "b", "c" through the fee and password dialogs:
//      node_write_channel gets "a   b  c"; the post stays pending while only an older row with
//      the same words exists, and leaves when its own row arrives;
//   2. composer and fee limits: 870/871/1024/1025 bytes, fee texts, balance, a refused post;
//   3. search panel lookup, preview and ADD, context menu pins and mutes, colour themes, the
//      sidebar's drag into the rail and back;
//   4. hostile node text renders as text and stays inside its bubble.
// Screenshots go to <build>/screenshots/web-pages/.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    serveDist, launch, appPage, run, shot, testid, cmds, setHandler, T, ME, OTHER
} from './helpers/pages_harness.mjs';

const TIME = '2026-03-02 10:00:00 UTC';
const row = (h, from, text) => ({ h, from, time: TIME, text });
const entry = (id, owner = 'free') => ({ id, name: id, owner, pinned: false, unread: 0, lastText: '', lastTs: 0, lastAuthor: '' });

let server;
let browser;
before(async () => {
    server = await serveDist();
    browser = await launch();
});
after(async () => {
    await browser?.close();
    await server?.close();
});

const reads = (byName) => ({ byName, value: { tip: 0, rows: [] } });

for (const lang of ['en', 'ru']) {
    const t = T(lang);
    describe(`channels (${lang})`, () => {
        test('post, pending mark and its removal by the arrived row only', async () => {
            const page = await appPage(browser, server.url, {
                lang,
                chats: { channels_1: [entry('fixture'), entry('news', OTHER)] },
                handlers: {
                    node_read_channel: reads({
                        fixture: { value: { tip: 500, rows: [row(490, ME, 'hello   world')] } },
                        news: { value: { tip: 500, rows: [row(450, OTHER, 'From the other wallet')] } }
                    }),
                    node_write_channel: { value: 'Message queued: 1 op' }
                }
            });
            await page.locator('[data-channel="fixture"]').click();
            await run(page, 100);
            assert.equal(await testid(page, 'pane-name').textContent(), '#fixture');
            assert.equal(await testid(page, 'bubble').first().locator('.msgtext').innerText(), 'hello\n\nworld');
            assert.equal(await testid(page, 'pane-sub').innerText(), t('your channel'));

            await testid(page, 'composer').fill('a\n\nb\nc');
            assert.equal(await testid(page, 'byte-count').innerText(), '8 / 1024 B');
            assert.equal(await testid(page, 'tx-count').innerText(), 'tx 185 / 1201 B');
            await shot(page, `${lang}-channels-composer`);
            await testid(page, 'composer-send').click();
            await run(page, 50);
            await testid(page, 'fee-input').fill('0,5');
            await shot(page, `${lang}-channels-fee-dialog`);
            await testid(page, 'fee-continue').click();
            await run(page, 50);
            assert.equal(await testid(page, 'sign-submit').isDisabled(), true, 'empty password');
            await testid(page, 'sign-input').fill('Secret12');
            await shot(page, `${lang}-channels-password-dialog`);
            await testid(page, 'sign-submit').click();
            await run(page, 100);
            assert.deepEqual(await cmds(page, 'node_write_channel'),
                [{ name: 'fixture', text: 'a   b  c', fee: '0.5', password: 'Secret12' }]);
            assert.equal(await testid(page, 'message-sent').count(), 1);
            assert.match(await testid(page, 'message-sent').innerText(), /Message queued: 1 op/);
            await shot(page, `${lang}-channels-message-sent`);
            await page.keyboard.press('Escape');
            await run(page, 50);
            assert.equal(await testid(page, 'composer').inputValue(), '', 'a sent text leaves the composer');
            assert.equal(await testid(page, 'pending-mark').count(), 1);
            assert.equal(await testid(page, 'pending-mark').getAttribute('title'), t('Queued - waiting for the next block'));

            // An older row with the same words is not the post.
            await setHandler(page, 'node_read_channel', reads({
                fixture: { value: { tip: 500, rows: [row(300, ME, 'a   b  c'), row(490, ME, 'hello   world')] } },
                news: { value: { tip: 500, rows: [row(450, OTHER, 'From the other wallet')] } }
            }));
            await page.locator('[data-channel="fixture"]').click();
            await run(page, 100);
            assert.equal(await testid(page, 'pending-mark').count(), 1, 'older same-text row keeps the pending post');
            await shot(page, `${lang}-channels-pending`);

            await setHandler(page, 'node_read_channel', reads({
                fixture: { value: { tip: 501, rows: [row(490, ME, 'hello   world'), row(501, ME, 'a   b  c')] } },
                news: { value: { tip: 500, rows: [row(450, OTHER, 'From the other wallet')] } }
            }));
            await page.locator('[data-channel="fixture"]').click();
            await run(page, 100);
            assert.equal(await testid(page, 'pending-mark').count(), 0, 'its own row removes it');
            assert.equal(await testid(page, 'bubble').count(), 2);
            assert.equal(await testid(page, 'bubble').last().locator('.msgtext').innerText(), 'a\n\nb\nc');

            // A channel of another wallet is read only.
            await page.locator('[data-channel="news"]').click();
            await run(page, 100);
            await shot(page, `${lang}-channels-read-only`);
            assert.equal(await testid(page, 'info-bar').count(), 1);
            assert.equal(await testid(page, 'composer').count(), 0);
            await shot(page, `${lang}-channels-read-only`);
            assert.deepEqual(page.pageErrors, []);
            await page.context().close();
        });
    });
}

describe('composer and fee limits', () => {
    test('byte counters, fee texts, balance and a refused post', async () => {
        const page = await appPage(browser, server.url, {
            chats: { channels_1: [entry('fixture', ME)] },
            handlers: {
                node_read_channel: { value: { tip: 500, rows: [] } },
                node_write_channel: { error: 'ERROR: wrong wallet password' }
            }
        });
        await page.locator('[data-channel="fixture"]').click();
        await run(page, 100);
        const level = () => testid(page, 'byte-count').getAttribute('data-level');
        const cases = [
            ['x'.repeat(870), 'ok', false],
            ['x'.repeat(871), 'warn', false],
            ['x'.repeat(1024), 'warn', false],
            ['x'.repeat(1025), 'over', true],
            ['ж'.repeat(513), 'over', true]
        ];
        for (const [text, want, blocked] of cases) {
            await testid(page, 'composer').fill(text);
            assert.equal(await level(), want, `${text.length} ${text[0]}`);
            assert.equal(await testid(page, 'composer-send').isDisabled(), blocked);
        }
        assert.equal(await testid(page, 'byte-count').innerText(), '1026 / 1024 B - over the limit, sending blocked');
        await shot(page, 'en-channels-over-limit');

        await testid(page, 'composer').fill('  keep me  ');
        await testid(page, 'composer-send').click();
        await run(page, 50);
        const feeCases = [
            ['0.' + '1'.repeat(19), false],
            ['0.' + '1'.repeat(18), true],
            ['5.', true],
            ['1,5', true],
            ['-1', false],
            ['abc', false],
            ['', true]
        ];
        for (const [fee, ok] of feeCases) {
            await testid(page, 'fee-input').fill(fee);
            assert.equal(await testid(page, 'fee-continue').isDisabled(), !ok, fee);
            assert.equal(await testid(page, 'fee-error').count(), ok ? 0 : 1, fee);
        }
        await testid(page, 'fee-input').fill('0.' + '1'.repeat(19));
        assert.equal(await testid(page, 'fee-error').innerText(), 'Invalid fee amount');
        await shot(page, 'en-channels-fee-invalid');
        await testid(page, 'fee-input').fill('13');
        await testid(page, 'fee-continue').click();
        await run(page, 50);
        assert.equal(await testid(page, 'fee-error').innerText(),
            'Not enough confirmed balance to pay this fee. Lower the fee or wait until your coins/rewards get confirmations.');
        assert.equal(await testid(page, 'sign-password').count(), 0, 'no password asked above the balance');

        await testid(page, 'fee-input').fill('5.');
        await testid(page, 'fee-continue').click();
        await run(page, 50);
        await testid(page, 'sign-input').fill('wrong');
        await testid(page, 'sign-input').press('Enter');
        await run(page, 100);
        assert.deepEqual((await cmds(page, 'node_write_channel'))[0], { name: 'fixture', text: 'keep me', fee: '5.', password: 'wrong' });
        assert.equal(await testid(page, 'sign-error').innerText(), 'Wrong wallet password. Try again.');
        assert.equal(await testid(page, 'sign-input').inputValue(), '', 'the field is emptied for another try');
        await shot(page, 'en-channels-post-refused');
        await page.keyboard.press('Escape');
        await run(page, 50);
        assert.equal(await testid(page, 'composer').inputValue(), '  keep me  ', 'a refused post keeps the text');
        assert.equal(await testid(page, 'send-error').innerText(), 'Wrong wallet password. Try again.');
        assert.equal(await testid(page, 'pending-mark').count(), 0);
        await page.context().close();
    });
});

describe('search and preferences', () => {
    test('lookup, preview, context menu, themes and the rail', async () => {
        const page = await appPage(browser, server.url, {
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

describe('bad input', () => {
    test('node text of any content renders as text inside its bubble', async () => {
        const longWord = 'W'.repeat(400);
        const markup = '<img src=x onerror="window.__owned=1"><b>bold</b>';
        const page = await appPage(browser, server.url, {
            chats: { channels_1: [entry('x'.repeat(32), OTHER)] },
            handlers: {
                node_read_channel: { value: { tip: 500, rows: [row(400, OTHER, longWord), row(401, OTHER, markup)] } }
            }
        });
        await page.locator('[data-channel]').first().click();
        await run(page, 100);
        const bubbles = testid(page, 'bubble');
        assert.equal(await bubbles.nth(1).locator('.msgtext').innerText(), markup);
        assert.equal(await page.evaluate(() => window.__owned), undefined);
        const pane = await testid(page, 'channel-pane').boundingBox();
        for (let i = 0; i < 2; i += 1) {
            const b = await bubbles.nth(i).boundingBox();
            assert.ok(b.x + b.width <= pane.x + pane.width + 0.5, 'bubble stays in the pane');
        }
        const list = await testid(page, 'channel-list').boundingBox();
        const side = await testid(page, 'sidebar').boundingBox();
        assert.ok(list.x + list.width <= side.x + side.width + 0.5);
        await shot(page, 'en-channels-bad-input');
        await page.context().close();
    });
});
