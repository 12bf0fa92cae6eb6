// A page loaded again while its node runs (a new web process) resumes where the node is, from
// app_session: an unlocked wallet goes straight to the application with the mining state the
// node reports, a node at the password question to the unlock step, a seed backup left
// unconfirmed is offered again behind the wallet password; no node is started or stopped. A
// session with nothing running, or a shell without app_session, boots as a first launch.
// Screenshots go to <build>/screenshots/web-core/.

import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, calls, run, shot } from './helpers/core_harness.mjs';
import { ctx, useBrowser, base, settingsDisk, testid, stepOf } from './helpers/core_onboarding_cases.mjs';
import { translate } from '../../src/lib/i18n.js';
import { decodeBlob } from '../../src/lib/blob.js';

useBrowser();

const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const node = (over) => ({
    wallet: '1', lite: false, running: true, pid: 4242, unlocked: true, waiting: null, mining: null,
    ...over,
});
const session = (nodes, active = '1') => ({ app_session: { value: { active, nodes } } });
// Commands that would start, stop or answer a node: none may go out on a reattach.
const NODE_CHANGING = ['node_start', 'node_stop', 'wallet_create', 'wallet_restore', 'wallet_password',
    'wallet_mnemonic', 'mining_start', 'mining_start_solo', 'mining_stop', 'node_cancel_pending'];

async function changing(page) {
    return (await calls(page)).map((c) => c.cmd).filter((c) => NODE_CHANGING.includes(c));
}

// Runs the page clock until the element shows or `ms` have passed; the time it took.
async function until(page, id, ms) {
    for (let waited = 0; waited <= ms; waited += 100) {
        if (await testid(page, id).count() > 0) return waited;
        await run(page, 100);
    }
    return Infinity;
}

describe('reattach to a running node', () => {
    for (const lang of ['en', 'ru']) {
        const T = (s) => translate(s, lang);
        test(`unlocked and solo mining: the application with its miner (${lang})`, async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({ ...session([node({ mining: 'solo' })]) }),
                disk: settingsDisk({ nodeMode: 'advanced', lang, cfg: { exe: '/opt/varnok', port: '1212', peer: 'p:1', portForwarding: false } },
                    { defaultChannelSeeded_varnoknews_1: true, defaultChannelSeeded_varnokinfo_1: true }),
            });
            const took = await until(page, 'app-frame', 3000);
            assert.ok(took <= 3000, `the application phase after ${took} ms`);
            assert.deepEqual(await changing(page), []);
            assert.ok((await calls(page, 'node_status')).length >= 1, 'the status is read at once');
            await page.getByRole('button', { name: T('Menu'), exact: true }).first().click();
            await run(page, 300);
            await page.locator('[data-testid="drawer"] [data-page="mining"]').click();
            await run(page, 300);
            const status = await testid(page, 'mining-msg').innerText();
            assert.ok(status.includes(T('Solo mining is running.')), status);
            await shot(page, `${lang}-31-reattached-mining`);
            // the peer given at the start is still the one shown on the settings page
            await page.getByRole('button', { name: T('Menu'), exact: true }).first().click();
            await run(page, 300);
            await page.locator('[data-testid="drawer"] [data-page="settings"]').click();
            await run(page, 300);
            assert.equal(await testid(page, 'status-line').innerText(), T('Node connected to') + ' p:1');
            // the next polls go on as after a login, still without touching the node
            await run(page, 12000, 1000);
            assert.ok((await calls(page, 'node_status')).length >= 3);
            assert.deepEqual(await changing(page), []);
            assert.deepEqual(page.pageErrors, []);
            await page.context().close();
        });
    }

    test('a node at the password question: the unlock step, then the application', async () => {
        const page = await openPage(ctx.browser, ctx.server.url, {
            handlers: base({ ...session([node({ lite: true, unlocked: false, waiting: 'password' })]) }),
            disk: settingsDisk({ nodeMode: 'lite' }),
        });
        await run(page, 500);
        assert.equal(await stepOf(page), 'unlock');
        assert.deepEqual(await changing(page), []);
        await testid(page, 'unlock-password').fill('Secret12');
        await testid(page, 'unlock-submit').click();
        assert.ok(await until(page, 'app-frame', 3000) <= 3000);
        assert.deepEqual((await calls(page)).map((c) => c.cmd).filter((c) => NODE_CHANGING.includes(c)),
            ['wallet_password']);
        await page.context().close();
    });

    test('the other questions a node can wait at take their own steps', async () => {
        const cases = [
            // waiting, step, what the next submit sends first
            ['mnemonic', 'restore', 'wallet_mnemonic'],
            ['create', 'create', 'wallet_password'],
        ];
        for (const [waiting, step, first] of cases) {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({ ...session([node({ lite: true, unlocked: false, waiting })]) }),
                disk: settingsDisk({ nodeMode: 'lite' }),
            });
            await run(page, 500);
            assert.equal(await stepOf(page), step, waiting);
            if (step === 'restore') {
                await testid(page, 'restore-phrase').fill(SEED);
                await testid(page, 'restore-continue').click();
            } else {
                await testid(page, 'create-password').fill('Secret123');
                await testid(page, 'create-repeat').fill('Secret123');
                await testid(page, 'create-submit').click();
            }
            await run(page, 100);
            assert.deepEqual(await changing(page), [first], waiting);
            await page.context().close();
        }
    });

    test('an unconfirmed seed backup is offered again behind the wallet password', async () => {
        const page = await openPage(ctx.browser, ctx.server.url, {
            handlers: base({
                ...session([node({ lite: true })]),
                node_seed: { seq: [{ error: 'wrong wallet password' }, { value: SEED }] },
            }),
            disk: settingsDisk({ nodeMode: 'lite', seedBackupPending: true }),
        });
        assert.ok(await until(page, 'app-frame', 3000) <= 3000);
        await run(page, 200);
        assert.equal(await testid(page, 'seed-confirm').count(), 1, 'the password is asked for');
        await shot(page, 'en-32-reattached-seed-password');
        await testid(page, 'seed-password').fill('Wrong123');
        await testid(page, 'seed-submit').click();
        await run(page, 100);
        assert.equal(await testid(page, 'toast-text').innerText(), 'Wrong wallet password. Try again.');
        await testid(page, 'seed-password').fill('Secret12');
        await testid(page, 'seed-submit').click();
        await run(page, 100);
        // the backup dialog with its words, and no toast left over them
        assert.deepEqual(await testid(page, 'seed-words').locator('.word .mono').allInnerTexts(), SEED.split(' '));
        assert.equal(await testid(page, 'toast').count(), 0);
        await shot(page, 'en-33-reattached-seed-backup');
        assert.deepEqual((await calls(page, 'node_seed')).map((c) => c.args.password), ['Wrong123', 'Secret12']);
        await testid(page, 'seed-saved').click();
        await run(page, 300);
        const settings = decodeBlob((await page.evaluate(() => window.__disk))['settings.dat']);
        assert.equal(settings.seedBackupPending, undefined, 'confirmed: not offered again');
        assert.deepEqual(await changing(page), []);
        await page.context().close();
    });

    test('nothing running, or no app_session at all: a first launch', async () => {
        const cases = [
            ['no nodes', session([], null)],
            ['a node that has ended', session([node({ running: false, pid: null, unlocked: false })])],
            ['an unknown command', {}],
        ];
        for (const [name, handlers] of cases) {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base(handlers), disk: settingsDisk({ nodeMode: 'advanced' }),
            });
            await run(page, 2000);
            assert.equal(await testid(page, 'onboarding').count(), 0, `${name}: the splash first`);
            await run(page, 500);
            assert.equal(await stepOf(page), 'node', name);
            assert.deepEqual(await changing(page), [], name);
            await page.context().close();
        }
    });
});
