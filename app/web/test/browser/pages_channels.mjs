// Channels in the built page over a fake shell, in English and Russian: open a channel, post
// "a", an empty line, "b", "c" through the fee and password dialogs (node_write_channel gets
// "a   b  c"); the post stays pending while only an older row with the same words exists and
// leaves when its own row arrives; a channel of another wallet is read only.
// Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, describeLangs, run, shot, testid, cmds, setHandler, ME, OTHER, row, entry, reads
} from './helpers/pages_harness.mjs';

const openApp = usePages();

// The reads of the own channel "fixture" at a tip, beside the other wallet's "news".
const channelReads = (tip, fixtureRows) => reads({
    fixture: { value: { tip, rows: fixtureRows } },
    news: { value: { tip: 500, rows: [row(450, OTHER, 'From the other wallet')] } }
});
const openChannel = async (page, name) => {
    await page.locator(`[data-channel="${name}"]`).click();
    await run(page, 100);
};

describeLangs('channels', (lang, t) => {
    test('post, pending mark and its removal by the arrived row only', async () => {
        const page = await openApp({
            lang,
            chats: { channels_1: [entry('fixture'), entry('news', OTHER)] },
            handlers: {
                node_read_channel: channelReads(500, [row(490, ME, 'hello   world')]),
                node_write_channel: { value: 'Message queued: 1 op' }
            }
        });
        await openChannel(page, 'fixture');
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
        await setHandler(page, 'node_read_channel',
            channelReads(500, [row(300, ME, 'a   b  c'), row(490, ME, 'hello   world')]));
        await openChannel(page, 'fixture');
        assert.equal(await testid(page, 'pending-mark').count(), 1, 'older same-text row keeps the pending post');
        await shot(page, `${lang}-channels-pending`);

        await setHandler(page, 'node_read_channel',
            channelReads(501, [row(490, ME, 'hello   world'), row(501, ME, 'a   b  c')]));
        await openChannel(page, 'fixture');
        assert.equal(await testid(page, 'pending-mark').count(), 0, 'its own row removes it');
        assert.equal(await testid(page, 'bubble').count(), 2);
        assert.equal(await testid(page, 'bubble').last().locator('.msgtext').innerText(), 'a\n\nb\nc');

        // A channel of another wallet is read only.
        await openChannel(page, 'news');
        await shot(page, `${lang}-channels-read-only`);
        assert.equal(await testid(page, 'info-bar').count(), 1);
        assert.equal(await testid(page, 'composer').count(), 0);
        await shot(page, `${lang}-channels-read-only`);
        assert.deepEqual(page.pageErrors, []);
        await page.context().close();
    });
});
