// Browser harness of the interface's core tests: serves the built page from a small static
// server, starts Chromium, installs a fake window.__varnokShell before any page script and
// saves screenshots under <build>/screenshots/web-core/.
//
// The fake shell answers each command from a table given per page:
//   { cmd: { value } | { error } | { seq: [answer, ...] } | { delay, value | error }
//          | { byName: { name: answer }, ...default } }
// (the last answer of a sequence repeats; byName picks by the call's `name` argument). Tests may
// replace window.__handlers[cmd] at any time. Calls are recorded in window.__shellCalls, the
// saved-state folder lives in window.__disk (gui_read_all / gui_write), node events are pushed
// with emit(page, event, payload).

import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './app_serve.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '../../..');

export const distDir = process.env.VARNOK_WEB_DIST || path.join(webDir, 'build');
export const shotDir = path.join(
    process.env.VARNOK_BUILD_DIR || path.join(os.tmpdir(), 'varnok-web'), 'screenshots', 'web-core');

const TYPES = {
    '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css',
    '.json': 'application/json', '.png': 'image/png', '.woff2': 'font/woff2', '.webm': 'video/webm',
    '.svg': 'image/svg+xml',
};

export async function serveDist() {
    if (!fs.existsSync(path.join(distDir, 'index.html'))) {
        throw new Error(`no built page in ${distDir}`);
    }
    const server = http.createServer((req, res) => {
        const url = new URL(req.url, 'http://localhost');
        let file = path.normalize(path.join(distDir, decodeURIComponent(url.pathname)));
        if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
            file = path.join(distDir, 'index.html');
        }
        res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
        fs.createReadStream(file).pipe(res);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const launch = launchChromium;

// Runs in the page before any of its scripts.
export function installFakeShell({ handlers, disk }) {
    const calls = [];
    const listeners = {};
    const counters = {};
    window.__shellCalls = calls;
    window.__disk = { ...disk };
    window.__handlers = handlers;
    window.__maximized = false;
    const answer = (cmd, args) => {
        let canned = window.__handlers[cmd];
        if (canned && canned.byName && args && canned.byName[args.name]) canned = canned.byName[args.name];
        if (canned && canned.seq) {
            const i = counters[cmd] = (counters[cmd] ?? -1) + 1;
            canned = canned.seq[Math.min(i, canned.seq.length - 1)];
        }
        return canned;
    };
    const settle = (canned, resolve, reject) => {
        if ('error' in canned) reject(canned.error);
        else resolve(canned.value);
    };
    window.__varnokShell = {
        invoke(cmd, args) {
            calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: performance.now() });
            if (cmd === 'gui_read_all' && !(cmd in window.__handlers)) return Promise.resolve({ ...window.__disk });
            if (cmd === 'gui_write' && !(cmd in window.__handlers)) {
                window.__disk[args.name] = args.data;
                return Promise.resolve(null);
            }
            const canned = answer(cmd, args);
            if (!canned) return Promise.reject(`Command ${cmd} not found`);
            return new Promise((resolve, reject) => {
                if (canned.delay) setTimeout(() => settle(canned, resolve, reject), canned.delay);
                else settle(canned, resolve, reject);
            });
        },
        listen(event, handler) {
            listeners[event] = handler;
            return Promise.resolve(() => delete listeners[event]);
        },
        window: {
            minimize: async () => {}, maximize: async () => { window.__maximized = true; },
            unmaximize: async () => { window.__maximized = false; },
            toggleMaximize: async () => { window.__maximized = !window.__maximized; },
            close: async () => {}, isMaximized: async () => window.__maximized,
            startDragging: async () => {}, startResizeDragging: async () => {},
            onResized: async () => () => {},
        },
    };
    window.__emit = (event, payload) => listeners[event]?.({ payload });
}

// A page over the fake shell, with Playwright's clock installed so timers run on demand.
export async function openPage(browser, baseUrl, { handlers = {}, disk = {}, lang = 'en' } = {}) {
    const context = await browser.newContext({
        viewport: { width: 1200, height: 820 },
        locale: lang === 'ru' ? 'ru-RU' : 'en-US',
        permissions: ['clipboard-read', 'clipboard-write'],
        // Animations end at once, so screenshots show the settled screen.
        reducedMotion: 'reduce',
    });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    // The clock runs from its install until the pause: a minute of room for a loaded machine.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(60000);
    await page.addInitScript(installFakeShell, { handlers, disk });
    await page.goto(baseUrl);
    page.pageErrors = errors;
    // The page boots on its own schedule; start counting once it has asked for its saved state.
    for (let i = 0; i < 500; i++) {
        if (await page.evaluate(() => window.__shellCalls.length > 0)) return page;
        await page.clock.runFor(1);
    }
    throw new Error('the page did not start: ' + errors.join('; '));
}

export const calls = (page, cmd) =>
    page.evaluate((c) => window.__shellCalls.filter((x) => !c || x.cmd === c), cmd);

export const emit = (page, event, payload) =>
    page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);

export async function shot(page, name) {
    if (process.env.VARNOK_NO_SHOTS) return;
    fs.mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: path.join(shotDir, name + '.png') });
}

// Advances the page's clock in small steps so that command replies and redraws interleave.
export async function run(page, ms, step = 100) {
    for (let done = 0; done < ms; done += step) {
        await page.clock.runFor(Math.min(step, ms - done));
    }
    // Settle the replies the last timers started (the fake shell answers in microtasks).
    await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

// Visible text lines of the page that carry no Cyrillic letter, minus the allowed ones.
export async function nonRussianLines(page, allowed) {
    const text = await page.evaluate(() => document.body.innerText);
    return text.split('\n').map((l) => l.trim()).filter((l) => l !== '')
        .filter((l) => !/[а-яё]/i.test(l) && !allowed.some((a) => (a instanceof RegExp ? a.test(l) : a === l)));
}
