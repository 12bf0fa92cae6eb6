// Onboarding and login in the built page over a fake shell, for one language:
//   1. first run: splash, then the mode step after 2400 ms; Lite sends the exact node_start;
//   2. create: password rules, wallet_create + wallet_password, splash2 for at least 1500 ms,
//      the seed backup dialog, and the saved blobs with their keys;
//   3. restore: 11 and 25 words refused locally, 12 sent; a "create" reply needs only the
//      password and shows no seed dialog;
//   4. unlock: wrong and rejected passwords, then the app; "Forgot password?" logs out; the
//      language selector opened by a hover and by a click;
//   5. Russian from the saved language: every visible text Russian;
// Screenshots of every step go to <build>/screenshots/web-core/.

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
    serveDist, launch, openPage, calls, run, shot, nonRussianLines,
} from './core_harness.mjs';
import { translate } from '../../../src/lib/i18n.js';
import { encodeBlob, decodeBlob } from '../../../src/lib/blob.js';

const ADDR = 'c0ffee'.repeat(10) + 'abcd';
const SEED = 'abandon ability able about above absent absorb abstract absurd abuse access accident';
const STATUS = {
    height: 1200, localHeight: 1200, networkHeight: 1250, blocksLeft: 50, synced: false, peerTips: 2,
    bestPeer: '', syncPercentX100: 9600, syncText: 'syncing', hash: '', target: '', version: '',
};
const BALANCE = { available: 12.5, pending: 0, pendingLeft: 0, locked: 0, lockedLeft: 0, total: 12.5 };

export const base = (over = {}) => ({
    node_start: { value: 'choice' },
    node_set_active: { value: null },
    node_address: { value: ADDR },
    node_status: { value: STATUS },
    node_balance: { value: BALANCE },
    wallet_create: { value: 'create' },
    wallet_restore: { value: 'mnemonic' },
    wallet_mnemonic: { value: 'create' },
    wallet_password: { value: 'ready' },
    node_seed: { value: SEED },
    node_stop: { value: null },
    wallet_wipe_main: { value: null },
    node_my_channels: { value: [] },
    node_read_channel: { value: { tip: 0, rows: [] } },
    ...over,
});

export const settingsDisk = (settings, chats) => ({
    ...(settings ? { 'settings.dat': encodeBlob(settings) } : {}),
    ...(chats ? { 'chats.dat': encodeBlob(chats) } : {}),
});

// Texts that stay as they are in Russian: the product name, the version line, language names,
// the default wallet label, avatar letters, numbers and addresses.
const UNTRANSLATED = ['Varnok', 'VARNOK', 'varnok v1.0', 'English', 'Русский', 'Wallet', 'host:port',
    /^[A-Z0-9]{1,2}$/, /^[\d\s.,:/%•]+$/];

export const ctx = {};

export function useBrowser() {
    before(async () => {
        ctx.server = await serveDist();
        ctx.browser = await launch();
    });
    after(async () => {
        await ctx.browser?.close();
        await ctx.server?.close();
    });
}

export const testid = (page, id) => page.locator(`[data-testid="${id}"]`);
export const stepOf = (page) => testid(page, 'onboarding').getAttribute('data-step');

// part "create": first run, lite start, create and polling; part "login": restore, unlock and
// the onboarding log-out.
export function defineOnboardingTests(lang, part) {
    const only = (name) => (name === part ? test : () => {});
    const T = (s) => translate(s, lang);
    const langDisk = lang === 'ru' ? { lang: 'ru' } : {};

    describe(`onboarding (${lang})`, () => {
        only('create')('first run, lite start, create a wallet and back up the seed', async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({ node_start: { delay: 900, value: 'choice' } }),
                disk: lang === 'ru' ? settingsDisk({ lang: 'ru' }) : {},
            });
            await run(page, 300);
            assert.equal(await testid(page, 'splash-text').innerText(), T('Starting Varnok…'));
            await shot(page, `${lang}-01-splash`);
            await run(page, 2000);
            assert.equal(await testid(page, 'onboarding').count(), 0, 'splash for 2400 ms');
            await run(page, 200);
            assert.equal(await stepOf(page), 'mode');
            await shot(page, `${lang}-02-mode`);
            if (lang === 'ru') {
                assert.deepEqual(await nonRussianLines(page, UNTRANSLATED), []);
                // Cyrillic in the interface font comes from the embedded cyrillic faces
                await page.evaluate(() => document.fonts.ready);
                const faces = await page.evaluate(() => [...document.fonts]
                    .filter((f) => f.status === 'loaded' && f.family.includes('IBM Plex Sans'))
                    .map((f) => f.unicodeRange));
                assert.ok(faces.some((r) => /U\+400-45F/i.test(r)), faces.join(' | '));
            }

            await testid(page, 'mode-lite').click();
            await run(page, 100);
            assert.deepEqual((await calls(page, 'node_start')).map((c) => c.args), [{
                id: 1, exe: '', cwd: '', port: '', peer: '', mode: 'lite', portForwarding: true,
            }]);
            assert.equal(await testid(page, 'mode-busy').innerText(), T('Starting Lite wallet node…'));
            assert.ok(await testid(page, 'mode-advanced').isDisabled());
            await shot(page, `${lang}-03-mode-busy`);
            await run(page, 900);
            assert.equal(await stepOf(page), 'choose');
            await shot(page, `${lang}-04-choose`);

            await testid(page, 'choose-create').click();
            await run(page, 50);
            assert.equal(await stepOf(page), 'create');
            await shot(page, `${lang}-05-create`);
            const cases = [
                ['abcdefgh', 'abcdefgh', 'Use at least 8 characters and one uppercase letter.'],
                ['Пароль12', 'Пароль13', 'Passwords do not match.'],
            ];
            for (const [pw, repeat, error] of cases) {
                await testid(page, 'create-password').fill(pw);
                await testid(page, 'create-repeat').fill(repeat);
                await testid(page, 'create-submit').click();
                await run(page, 50);
                assert.equal(await testid(page, 'onb-error').innerText(), T(error));
            }
            await shot(page, `${lang}-06-create-error`);
            assert.equal((await calls(page, 'wallet_create')).length, 0);

            await testid(page, 'create-password').fill('Пароль12');
            await testid(page, 'create-repeat').fill('Пароль12');
            await testid(page, 'create-repeat').press('Enter');
            await run(page, 50);
            assert.equal(await testid(page, 'splash-text').innerText(), T('Creating wallet…'));
            await shot(page, `${lang}-07-splash2`);
            assert.deepEqual((await calls(page, 'wallet_password')).map((c) => c.args), [{ pw: 'Пароль12' }]);
            assert.equal((await calls(page, 'wallet_create')).length, 1);
            await run(page, 1400);
            assert.equal(await testid(page, 'app-frame').count(), 0, 'splash2 lasts 1500 ms');
            await run(page, 200);
            assert.equal(await testid(page, 'app-frame').count(), 1);
            const order = (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith('gui_'));
            // the page asks what runs before it starts anything
            assert.deepEqual(order.slice(0, 8), ['app_session', 'node_start', 'wallet_create', 'wallet_password',
                'node_set_active', 'node_address', 'node_status', 'node_balance']);
            assert.ok(order.indexOf('node_seed') > 7, 'the seed is read after the first reads');
            assert.deepEqual((await calls(page, 'node_seed')).map((c) => c.args), [{ password: 'Пароль12' }]);

            const words = await testid(page, 'seed-words').locator('.word .mono').allInnerTexts();
            assert.deepEqual(words, SEED.split(' '));
            await shot(page, `${lang}-08-seed-backup`);
            await page.getByRole('button', { name: T('Copy seed phrase') }).click();
            await run(page, 50);
            assert.equal(await testid(page, 'seed-clip-warning').count(), 1);
            await shot(page, `${lang}-09-seed-clipboard-warning`);
            await page.getByRole('button', { name: T('I understand — copy') }).click();
            await run(page, 100);
            assert.equal(await testid(page, 'toast-text').innerText(), T('Seed phrase copied.'));
            assert.equal(await page.evaluate(() => navigator.clipboard.readText()), SEED);
            await testid(page, 'seed-saved').click();
            await run(page, 200);
            assert.equal(await testid(page, 'seed-backup').count(), 0);
            await shot(page, `${lang}-10-app`);

            const disk = await page.evaluate(() => window.__disk);
            const settings = decodeBlob(disk['settings.dat']);
            const chats = decodeBlob(disk['chats.dat']);
            const want = ['nodeMode', 'cfg', 'wallets2', 'activeWid2', 'mainWid2',
                'defaultChannelSeeded_varnoknews_1', 'defaultChannelSeeded_varnokinfo_1'];
            if (lang === 'ru') want.unshift('lang');
            assert.deepEqual(Object.keys(settings).sort(), want.sort());
            assert.equal(settings.nodeMode, 'lite');
            assert.deepEqual(settings.cfg, { exe: '', port: '1111', peer: '', portForwarding: true });
            assert.deepEqual(settings.wallets2, [{ id: 1, label: 'Wallet' }]);
            // the channel pages may add their seen heights and pending messages
            assert.ok(Object.keys(chats).every((k) => ['channels_1', 'pending_1', 'seen_1'].includes(k)),
                Object.keys(chats).join());
            assert.deepEqual(chats.channels_1.map((c) => c.id), ['varnoknews', 'varnokinfo']);
            if (lang === 'ru') {
                assert.deepEqual(await nonRussianLines(page, [...UNTRANSLATED, /^#?\s?varnok(news|info)$/]), []);
            }

            // polling in the app: status every 6 s, balance every 30 s
            const before = await calls(page);
            await run(page, 30000, 3000);
            const after = (await calls(page)).slice(before.length).map((c) => c.cmd);
            assert.equal(after.filter((c) => c === 'node_status').length, 5);
            assert.equal(after.filter((c) => c === 'node_balance').length, 1);
            assert.match(await testid(page, 'node-status').innerText(), /1[\s,.\u00a0\u202f]?200 \/ 1[\s,.\u00a0\u202f]?250/);
            await page.getByRole('button', { name: T('Menu'), exact: true }).first().click();
            await run(page, 300);
            assert.match(await testid(page, 'drawer-balance').innerText(), /^12\.5 VRNK$/);
            await shot(page, `${lang}-11-drawer`);
            assert.deepEqual(page.pageErrors, []);
            await page.context().close();
        });

        only('login')('restore: word counts, the password step without wallet_create, no seed dialog', async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base(), disk: settingsDisk({ nodeMode: 'advanced', ...langDisk }),
            });
            await run(page, 2500);
            assert.equal(await stepOf(page), 'node');
            await testid(page, 'node-exe').fill('  /opt/varnok/varnok ');
            await testid(page, 'node-port').fill(' 2222 ');
            await testid(page, 'node-peer').fill(' 10.0.0.5:1111 ');
            await testid(page, 'node-forwarding').click();
            await shot(page, `${lang}-12-node-advanced`);
            await testid(page, 'node-start').click();
            await run(page, 100);
            assert.deepEqual((await calls(page, 'node_start')).map((c) => c.args), [{
                id: 1, exe: '/opt/varnok/varnok', cwd: '', port: '2222', peer: '10.0.0.5:1111',
                mode: 'advanced', portForwarding: false,
            }]);
            assert.equal(await stepOf(page), 'choose');
            await testid(page, 'choose-restore').click();
            await run(page, 50);
            await shot(page, `${lang}-13-restore`);
            const words = (n) => Array.from({ length: n }, (_, i) => 'word' + i).join(' ');
            for (const n of [11, 25]) {
                await testid(page, 'restore-phrase').fill(words(n));
                await testid(page, 'restore-continue').click();
                await run(page, 50);
                assert.equal(await testid(page, 'onb-error').innerText(), T('Seed phrase must be 12–24 words.'));
            }
            await shot(page, `${lang}-14-restore-error`);
            assert.equal((await calls(page, 'wallet_restore')).length, 0);
            await testid(page, 'restore-phrase').fill('  ' + words(12) + '\n');
            await testid(page, 'restore-continue').click();
            await run(page, 100);
            assert.deepEqual((await calls(page, 'wallet_mnemonic')).map((c) => c.args), [{ words: words(12) }]);
            assert.equal(await stepOf(page), 'create');
            await testid(page, 'create-password').fill('Abcdefg😀');
            await testid(page, 'create-repeat').fill('Abcdefg😀');
            await testid(page, 'create-submit').click();
            await run(page, 100);
            assert.equal(await testid(page, 'splash-text').innerText(), T('Creating wallet…'));
            await run(page, 1600);
            assert.equal(await testid(page, 'app-frame').count(), 1);
            assert.equal((await calls(page, 'wallet_create')).length, 0);
            assert.equal((await calls(page, 'node_seed')).length, 0);
            assert.equal(await testid(page, 'seed-backup').count(), 0);
            assert.deepEqual(page.pageErrors, []);
            await page.context().close();
        });

        only('login')('unlock: wrong and rejected passwords, then the app', async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({
                    node_start: { value: 'unlock' },
                    wallet_password: { seq: [{ value: 'unlock' }, { error: 'wrong wallet password' }, { value: 'ready' }] },
                }),
                disk: settingsDisk({ nodeMode: 'lite', wallets2: [{ id: 1, label: 'Alice' }], ...langDisk }),
            });
            await run(page, 300);
            assert.equal(await testid(page, 'splash-text').innerText(), T('Starting Varnok…'));
            await run(page, 2300);
            assert.equal(await stepOf(page), 'unlock');
            assert.deepEqual((await calls(page, 'node_start'))[0].args.port, '');
            assert.match(await testid(page, 'step-unlock').innerText(), new RegExp(T('Unlock') + ' Alice'));
            await shot(page, `${lang}-15-unlock`);
            const buttons = await page.locator('.titlebar button').evaluateAll(
                (bs) => bs.map((b) => [b.title, b.getAttribute('aria-label')]));
            assert.deepEqual(buttons, ['Minimize', 'Maximize', 'Close'].map((k) => [T(k), T(k)]));
            if (lang === 'ru') assert.deepEqual(await nonRussianLines(page, [...UNTRANSLATED, 'Alice']), []);
            await testid(page, 'unlock-submit').click();
            await run(page, 50);
            assert.equal(await testid(page, 'onb-error').innerText(), T('Enter the password.'));
            assert.equal((await calls(page, 'wallet_password')).length, 0);
            await testid(page, 'unlock-password').fill('secret');
            await testid(page, 'unlock-password').press('Enter');
            await run(page, 50);
            assert.equal(await testid(page, 'onb-error').innerText(), T('Wrong password. Try again.'));
            await testid(page, 'unlock-submit').click();
            await run(page, 50);
            // the command layer's own words stay untranslated
            assert.equal(await testid(page, 'onb-error').innerText(), 'wrong wallet password');
            await shot(page, `${lang}-16-unlock-error`);
            await testid(page, 'unlock-submit').click();
            await run(page, 50);
            assert.equal(await testid(page, 'splash-text').innerText(), T('Unlocking wallet…'));
            await run(page, 1600);
            assert.equal(await testid(page, 'app-frame').count(), 1);
            assert.equal((await calls(page, 'node_seed')).length, 0);
            await page.context().close();
        });

        only('login')('language selector: a hover opens it until the pointer leaves, a click until a second click', async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({ node_start: { value: 'unlock' } }),
                disk: settingsDisk({ nodeMode: 'lite', ...langDisk }),
            });
            await run(page, 2600);
            assert.equal(await stepOf(page), 'unlock');
            const select = testid(page, 'lang-select');
            const button = select.locator('button[aria-haspopup="menu"]');
            const other = lang === 'en' ? 'ru' : 'en';
            const away = () => page.mouse.move(200, 600);
            const steps = [
                ['a hover opens', () => select.hover(), true],
                ['still open 200 ms after the pointer left', async () => { await away(); await run(page, 200); }, true],
                ['closed 240 ms after the pointer left', () => run(page, 40), false],
                ['a click after the hover opens', () => button.click(), true],
                ['a clicked menu stays when the pointer leaves', async () => { await away(); await run(page, 1000); }, true],
                ['a second click closes', () => button.click(), false],
                ['a click opens again', () => button.click(), true],
                ['a press outside closes', () => page.mouse.click(600, 650), false],
                ['hover and click once more', () => button.click(), true],
                ['choosing a language closes', () => select.locator(`[data-lang="${other}"]`).click(), false],
            ];
            for (const [what, act, open] of steps) {
                await act();
                await run(page, 0);
                assert.equal(await select.getByRole('menu').count(), open ? 1 : 0, what);
                assert.equal(await button.getAttribute('aria-expanded'), String(open), what);
                if (what === 'hover and click once more') await shot(page, `${lang}-19-language-menu`);
            }
            assert.equal(await page.evaluate(() => document.documentElement.lang), other);
            assert.equal(await button.innerText(), other === 'ru' ? 'Русский' : 'English');
            await page.context().close();
        });

        only('login')('forgot password logs out, wipes and starts the node again', async () => {
            const page = await openPage(ctx.browser, ctx.server.url, {
                handlers: base({
                    node_start: { seq: [{ value: 'unlock' }, { value: 'choice' }] },
                    wallet_wipe_main: { seq: [{ error: 'remove failed: Permission denied' }, { value: null }] },
                }),
                disk: settingsDisk({ nodeMode: 'lite', ...langDisk },
                    { channels_1: [{ id: 'kept' }], seen_1: { kept: 3 }, pending_1: {} }),
            });
            await run(page, 2600);
            await testid(page, 'forgot-open').click();
            await run(page, 50);
            await shot(page, `${lang}-17-forgot`);
            await testid(page, 'forgot-logout').click();
            await run(page, 50);
            await testid(page, 'forgot-confirm').click();
            await run(page, 100);
            assert.equal(await testid(page, 'forgot-error').innerText(), 'remove failed: Permission denied');
            await shot(page, `${lang}-18-forgot-error`);
            await testid(page, 'forgot-confirm').click();
            await run(page, 200);
            assert.equal(await testid(page, 'forgot-confirm-dialog').count(), 0);
            assert.equal(await stepOf(page), 'choose');
            const cmds = (await calls(page)).map((c) => c.cmd).filter((c) => !c.startsWith('gui_'));
            assert.deepEqual(cmds, ['app_session', 'node_start', 'node_stop', 'wallet_wipe_main', 'node_stop',
                'wallet_wipe_main', 'node_start']);
            await run(page, 200);
            const disk = await page.evaluate(() => window.__disk);
            assert.deepEqual(decodeBlob(disk['chats.dat']), {});
            assert.deepEqual(decodeBlob(disk['settings.dat']).wallets2, [{ id: 1, label: 'Wallet' }]);
            await page.context().close();
        });
    });
}

