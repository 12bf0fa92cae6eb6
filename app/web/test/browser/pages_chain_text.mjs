// Text from the chain is shown bidirectionally isolated: posts of two wallets that carry a
// right-to-left override (U+202E), in the bubble, the channel list's preview, the in-channel
// search and the operations history, each sit in an isolating element (<bdi> or
// unicode-bidi: isolate with dir="auto") that holds that text and nothing the page wrote.
// Screenshots go to <build>/screenshots/web-pages/.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, run, shot, testid, gotoPage, ME, OTHER, row, entry, reads
} from './helpers/pages_harness.mjs';

const openApp = usePages();

const RLO = '\u202E';
const THEIRS = 'hello ' + RLO + 'reversed tail';
const MINE = 'mine ' + RLO + 'flipped';

// For every text node under `root` that holds U+202E: the nearest isolating element around it
// (or null), whether it takes its direction from its own text, and the text it holds.
const isolation = (locator) => locator.evaluate((root, rlo) => {
    const out = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.data.includes(rlo)) continue;
        let e = n.parentElement;
        while (e && !['isolate', 'isolate-override', 'plaintext'].includes(getComputedStyle(e).unicodeBidi)) {
            e = e.parentElement;
        }
        out.push(e === null ? null : {
            auto: e.localName === 'bdi' ? !e.hasAttribute('dir') || e.getAttribute('dir') === 'auto'
                : e.getAttribute('dir') === 'auto',
            text: e.textContent
        });
    }
    return out;
}, RLO);

test('chain text cannot reorder the page around it', async () => {
    const page = await openApp({
        chats: { channels_1: [entry('fixture'), entry('news', OTHER)] },
        handlers: {
            node_read_channel: reads({
                fixture: { value: { tip: 500, rows: [row(490, OTHER, THEIRS), row(495, ME, MINE)] } },
                news: { value: { tip: 500, rows: [row(450, OTHER, THEIRS)] } }
            }),
            node_wallet_ops: { value: ['PUB chan=fixture mem_h=77 text=' + THEIRS] }
        }
    });
    await page.locator('[data-channel="fixture"]').click();
    await run(page, 100);

    assert.deepEqual(await isolation(testid(page, 'messages')), [
        { auto: true, text: THEIRS }, { auto: true, text: MINE }
    ], 'bubbles');
    // previews: the own prefix stays outside the message's run
    assert.deepEqual(await isolation(testid(page, 'channel-list')), [
        { auto: true, text: MINE }, { auto: true, text: THEIRS }
    ], 'list previews');
    const prefix = await page.locator('[data-channel="fixture"] .prev').innerText();
    assert.ok(prefix.startsWith('You: mine'), prefix);
    await shot(page, 'en-chain-text-channel');

    await testid(page, 'search-in-channel').click();
    await testid(page, 'sidebar-search').fill('hello');
    await run(page, 50);
    assert.deepEqual(await isolation(testid(page, 'chat-result')), [{ auto: true, text: THEIRS }],
        'in-channel search');
    await shot(page, 'en-chain-text-search');
    await testid(page, 'chat-result').click();
    await run(page, 50);

    await gotoPage(page, 'settings');
    await page.locator('[data-tab="history"]').click();
    await run(page, 100);
    await testid(page, 'ops').locator('.op').first().click();
    await run(page, 50);
    assert.deepEqual(await isolation(testid(page, 'ops').locator('.details')), [{ auto: true, text: THEIRS }],
        'history details');
    assert.ok((await testid(page, 'ops').locator('.details').innerText()).includes('text: hello'));
    await shot(page, 'en-chain-text-history');
    assert.deepEqual(page.pageErrors, []);
    await page.context().close();
});
