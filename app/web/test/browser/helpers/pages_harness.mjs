// Browser harness of the page tests: the core harness's server, browser and fake shell, a page
// logged in through a saved lite mode, and screenshots under <build>/screenshots/web-pages/.
import { before, after, describe } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { serveDist, launch, calls, emit, run, installFakeShell } from './core_harness.mjs';
import { encodeBlob } from '../../../src/lib/blob.js';
import { translate } from '../../../src/lib/i18n.js';

export { serveDist, launch, calls, emit, run };

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../../..');
export const shotDir = path.join(
    process.env.VARNOK_BUILD_DIR || path.join(webDir, 'build-test'), 'screenshots', 'web-pages');

export const ME = 'c0ffee'.repeat(10) + 'abcd';
export const OTHER = 'b0b0'.repeat(16);
export const SYNCED = {
    height: 500, localHeight: 500, networkHeight: 500, blocksLeft: 0, synced: true, peerTips: 3,
    bestPeer: '', syncPercentX100: 10000, syncText: 'synced', hash: '', target: '', version: '',
};
export const BALANCE = { available: 12.5, pending: 0, pendingLeft: 0, locked: 0, lockedLeft: 0, total: 12.5 };

export const baseHandlers = (over = {}) => ({
    node_start: { value: 'ready' },
    node_set_active: { value: null },
    node_address: { value: ME },
    node_status: { value: SYNCED },
    node_balance: { value: BALANCE },
    node_stop: { value: null },
    wallet_wipe_main: { value: null },
    node_my_channels: { value: [] },
    node_read_channel: { value: { tip: 0, rows: [] } },
    node_tx_recent: { value: [] },
    node_wallet_ops: { value: [] },
    ...over
});

export const T = (lang) => (text) => translate(text, lang);

// One describe block a language of the interface: body(lang, t) with t translating into it.
export const describeLangs = (name, body) => {
    for (const lang of ['en', 'ru']) describe(`${name} (${lang})`, () => body(lang, T(lang)));
};

async function openPage(browser, baseUrl, { handlers, disk, lang }) {
    const context = await browser.newContext({
        viewport: { width: 1200, height: 820 },
        locale: lang === 'ru' ? 'ru-RU' : 'en-US',
        permissions: ['clipboard-read', 'clipboard-write']
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // The page's timers run only when a test advances them (run()), whatever the load.
    const start = new Date('2026-03-02T12:00:00Z').getTime();
    await page.clock.install({ time: start - 60000 });
    await page.clock.pauseAt(start);
    await page.addInitScript(installFakeShell, { handlers, disk });
    await page.goto(baseUrl);
    page.pageErrors = errors;
    return page;
}

export const setHandler = (page, cmd, canned) =>
    page.evaluate(([c, s]) => { window.__handlers[c] = s; }, [cmd, canned]);

// A page that starts a saved lite node and reaches the application phase.
export async function appPage(browser, url, { lang = 'en', handlers = {}, settings = {}, chats = {}, mode = 'lite' } = {}) {
    const disk = {
        'settings.dat': encodeBlob({ nodeMode: mode, lang, ...settings }),
        'chats.dat': encodeBlob({ defaultChannelSeeded_varnoknews_1: true, defaultChannelSeeded_varnokinfo_1: true, ...chats })
    };
    const page = await openPage(browser, url, { handlers: baseHandlers(handlers), disk, lang });
    await run(page, 2600);
    if (mode === 'advanced') {
        // a saved advanced mode waits on the node step
        const start = page.locator('[data-testid="node-start"]');
        for (let i = 0; i < 30 && (await start.count()) === 0; i += 1) await run(page, 200);
        await start.click();
        await run(page, 200);
    }
    // splash2 lasts at least 1500 ms and waits for the first reads
    const frame = page.locator('[data-testid="app-frame"]');
    for (let i = 0; i < 60 && (await frame.count()) === 0; i += 1) await run(page, 200);
    await frame.waitFor({ timeout: 5000 });
    await run(page, 300);
    return page;
}

// One server of the built page and one browser for the whole test file: registers the file's
// before and after hooks and gives the opener of a logged-in page (appPage's options).
export function usePages() {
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
    return (options) => appPage(browser, server.url, options);
}

// Channel fixtures: a message row, a sidebar entry and a channel read answer.
export const ROW_TIME = '2026-03-02 10:00:00 UTC';
export const row = (h, from, text) => ({ h, from, time: ROW_TIME, text });
export const entry = (id, owner = 'free') => ({ id, name: id, owner, pinned: false, unread: 0, lastText: '', lastTs: 0, lastAuthor: '' });
export const reads = (byName) => ({ byName, value: { tip: 0, rows: [] } });

// Wallet fixtures: a receiving address, n rows of the recent list (in, out and mined in turn)
// and the way to the wallet page.
export const TO = 'AB'.repeat(32);
export const txRows = (n) => Array.from({ length: n }, (_, i) => ({
    dir: ['IN', 'OUT', 'MINED'][i % 3], height: 500 - i * 3, time: '2026-03-01 09:0' + (i % 10) + ':00 UTC',
    tx: (i.toString(16).padStart(2, '0')).repeat(32), amount: i % 3 === 2 ? '240' : '1.25', fee: '0.01'
}));
export const openWallet = (page) => gotoPage(page, 'wallet');

export const testid = (page, id) => page.locator(`[data-testid="${id}"]`);

// Waits for the page's running animations that end (a dialog's fade-in, a toast's slide):
// CSS animations run on the browser's own time, not on the page clock that run() advances.
export const animationsDone = (page) => page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity)
    .map((a) => a.finished.catch(() => {}))));

export async function shot(page, name) {
    fs.mkdirSync(shotDir, { recursive: true });
    await animationsDone(page);
    await page.screenshot({ path: path.join(shotDir, name + '.png') });
}

// Goes to a page through the drawer's entries.
export async function gotoPage(page, name) {
    await page.locator('[data-testid="sidebar"] button[aria-label]').first().click();
    await run(page, 300);
    await page.locator(`[data-testid="drawer"] [data-page="${name}"]`).click();
    await run(page, 300);
}

export const cmds = async (page, cmd) => (await calls(page, cmd)).map((c) => c.args);
