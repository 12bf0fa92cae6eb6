// The composer and fee limits (870/871/1024/1025 bytes, fee texts, the balance, a refused
// post) and hostile node text, in the built page over a fake shell.
// Screenshots go to <build>/screenshots/web-pages/.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePages, run, shot, testid, cmds, ME, OTHER, row, entry
} from './helpers/pages_harness.mjs';

const openApp = usePages();

describe('composer and fee limits', () => {
    test('byte counters, fee texts, balance and a refused post', async () => {
        const page = await openApp({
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

describe('bad input', () => {
    test('node text of any content renders as text inside its bubble', async () => {
        const longWord = 'W'.repeat(400);
        const markup = '<img src=x onerror="window.__owned=1"><b>bold</b>';
        const page = await openApp({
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
