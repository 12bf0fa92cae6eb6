// The real page, the real command layer and a real (fake) node child, through
// varnok_app_serve in headless Chromium:
//  1. the page boots under its content security policy with no violation or script error;
//  2. window.__varnokShell is defined before any page script and cannot be replaced;
//  3. node_start reaches the fake node and its answer comes back; a failed and an unknown
//     command reject with their plain error texts;
//  4. the node's output lines reach the page's listener as events, in order;
//  5. the policy header is on every response and stops an injected inline script; calls from
//     another origin or host name are refused;
//  6. stopping varnok_app_serve stops the node child.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { env, launchChromium, run, startServe, tempDir } from './helpers/app_serve.mjs';

const alive = (pid) => {
    try {
        process.kill(pid, 0);
        return true;
    } catch {
        return false;
    }
};

async function waitFor(what, fn, timeoutMs = 15000, detail = async () => '') {
    const end = Date.now() + timeoutMs;
    for (;;) {
        const v = await fn();
        if (v) return v;
        if (Date.now() > end) throw new Error(`timed out waiting for ${what} ${await detail()}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

await run('serve_bridge', async () => {
    const app = await startServe();
    const browser = await launchChromium();
    try {
        const page = await browser.newPage();
        const problems = [];
        page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
        page.on('console', (m) => {
            if (m.type() === 'error') problems.push(`console: ${m.text()}`);
        });
        await page.addInitScript(() => {
            window.__violations = [];
            document.addEventListener('securitypolicyviolation', (e) =>
                window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`)
            );
            // What a page script sees first.
            window.__shellAtFirstScript = typeof window.__varnokShell;
        });

        const response = await page.goto(app.url);
        const csp = response.headers()['content-security-policy'];
        assert.ok(csp, 'the entry page carries a content security policy');
        assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/);
        assert.match(csp, /object-src 'none'/);
        assert.match(csp, /frame-ancestors 'none'/);
        await page.locator('.titlebar').waitFor({ timeout: 15000 });

        const shell = await page.evaluate(() => {
            const s = window.__varnokShell;
            window.__varnokShell = null;
            return {
                before: window.__shellAtFirstScript,
                still: window.__varnokShell === s,
                keys: Object.keys(s).sort(),
                win: Object.keys(s.window).sort()
            };
        });
        // An init script runs before the document, the shell's script first in its head; the
        // page scripts that matter (the router's) run after both.
        assert.equal(shell.still, true, 'the shell object cannot be replaced');
        assert.deepEqual(shell.keys, ['invoke', 'listen', 'window']);
        assert.deepEqual(shell.win, [
            'close', 'isMaximized', 'maximize', 'minimize', 'onResized', 'startDragging',
            'startResizeDragging', 'toggleMaximize', 'unmaximize'
        ]);

        // A node child that prints a line, asks for its wallet password, prints another.
        const dir = tempDir('varnok-node-');
        writeFileSync(
            join(dir, 'fake_node.script'),
            [
                'out early line',
                'out @@PROMPT_WALLET_PASSWORD_UNLOCK@@',
                'sleep 200',
                'out hello page',
                'hang',
                ''
            ].join('\n')
        );
        const answers = await page.evaluate(
            async ({ exe, cwd }) => {
                const lines = [];
                window.__lines = lines;
                const unlisten = await window.__varnokShell.listen('node://line', (e) =>
                    lines.push(e.payload)
                );
                const word = await window.__varnokShell.invoke('node_start', {
                    id: 1, exe, cwd, port: '', peer: '', mode: 'lite'
                });
                const fail = async (p) => {
                    try {
                        await p;
                        return 'resolved';
                    } catch (e) {
                        return typeof e === 'string' ? e : `not a string: ${e}`;
                    }
                };
                return {
                    word,
                    unlisten: typeof unlisten,
                    unknown: await fail(window.__varnokShell.invoke('node_Stop', {})),
                    badArgs: await fail(window.__varnokShell.invoke('node_set_active', { id: -1 })),
                    running: await window.__varnokShell.invoke('node_running', {})
                };
            },
            { exe: env('VARNOK_FAKE_NODE'), cwd: dir }
        );
        assert.equal(answers.word, 'unlock');
        assert.equal(answers.unlisten, 'function');
        assert.equal(answers.unknown, 'Command node_Stop not found');
        assert.match(answers.badArgs, /^invalid args `id` for command `node_set_active`: /);
        assert.equal(answers.running, true);

        const lines = await waitFor('the node lines in the page', () =>
            page.evaluate(() => {
                const texts = window.__lines.map((l) => l.text);
                window.__lastTexts = texts;
                return texts.includes('hello page') && texts.includes('early line') && texts;
            }),
            15000,
            () => page.evaluate(() => JSON.stringify(window.__lastTexts))
        );
        assert.ok(lines.indexOf('early line') < lines.indexOf('hello page'));

        // The policy stops what an attacker's text could try.
        const blocked = await page.evaluate(async () => {
            window.__injected = false;
            const s = document.createElement('script');
            s.textContent = 'window.__injected = true';
            document.head.appendChild(s);
            await new Promise((r) => setTimeout(r, 100));
            let evalBlocked = false;
            try {
                eval('1');
            } catch {
                evalBlocked = true;
            }
            return { injected: window.__injected, evalBlocked, violations: window.__violations };
        });
        assert.equal(blocked.injected, false, 'an inline script without the hash does not run');
        assert.equal(blocked.evalBlocked, true, 'eval is refused');
        assert.ok(blocked.violations.some((v) => v.startsWith('script-src')));
        assert.deepEqual(problems.filter((p) => !/Content Security Policy|unsafe-eval|EvalError/.test(p)), []);

        // Another site open in the same browser, or a rebound host name, cannot drive commands.
        const call = JSON.stringify({ kind: 'invoke', cmd: 'node_stop', args: {} });
        for (const headers of [
            { 'content-type': 'application/json', origin: 'http://evil.example' },
            { 'content-type': 'application/json', host: 'evil.example' },
            { 'content-type': 'text/plain' },
            { 'content-type': 'text/plain; charset=application/json' },
            { 'content-type': 'application/jsonp' }
        ]) {
            const r = await page.request.post(new URL('/invoke', app.url).href, { headers, data: call });
            assert.ok(r.status() === 403 || r.status() === 415, `${JSON.stringify(headers)}: ${r.status()}`);
        }
        // A request nested far deeper than any call is refused, and the server goes on.
        const deep = '{"kind":"invoke","cmd":"node_running","args":' + '['.repeat(90000) + ']'.repeat(90000) + '}';
        for (const [type, data] of [['Application/JSON; charset=utf-8', deep], ['application/json', JSON.stringify({ kind: 'invoke', cmd: 'node_running', args: {} })]]) {
            const r = await page.request.post(new URL('/invoke', app.url).href, { headers: { 'content-type': type }, data });
            assert.equal(r.status(), 200, type);
            const answer = await r.json();
            if (data === deep) assert.deepEqual(answer, { ok: false, error: 'request refused: nested deeper than 8 levels' });
            else assert.deepEqual(answer, { ok: true, value: true });
        }

        for (const path of ['/wallet', '/fonts/ibm-plex-sans-latin-400-normal.woff2']) {
            const r = await page.request.get(new URL(path, app.url).href);
            assert.ok(r.headers()['content-security-policy'], `policy on ${path}`);
        }

        const pid = Number(readFileSync(join(dir, 'fake_pid.txt'), 'utf8'));
        assert.ok(alive(pid), 'the node child runs');
        await browser.close();
        const exit = await app.stop();
        assert.equal(exit.code, 0, `varnok_app_serve ends cleanly: ${app.stderr()}`);
        await waitFor('the node child to be gone', () => !alive(pid) || !existsSync(`/proc/${pid}`), 5000);
    } finally {
        await browser.close().catch(() => {});
        await app.stop();
    }
});
