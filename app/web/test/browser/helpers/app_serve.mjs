// Shared helpers of the browser tests: start varnok_app_serve and a headless Chromium.
//
//   const app = await startServe({ shell: true });   // { url, proc, stop() }
//   const browser = await launchChromium();
//   ... await browser.close(); await app.stop();
//
// Paths come from the environment CTest sets (see app/web.cmake); every wait is bounded.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export function env(name) {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set (run through ctest, see app/web.cmake)`);
    return v;
}

export function tempDir(prefix = 'varnok-web-') {
    return mkdtempSync(join(tmpdir(), prefix));
}

// Starts varnok_app_serve on a free loopback port; resolves once it listens.
export function startServe({ shell = true, args = [], timeoutMs = 15000, extraEnv = {} } = {}) {
    const argv = ['--port', '0', '--gui-save', tempDir('varnok-gui-'), ...args];
    if (!shell) argv.push('--no-shell');
    const proc = spawn(env('VARNOK_APP_SERVE'), argv, {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: { ...process.env, ...extraEnv }
    });
    let stderr = '';
    proc.stderr.on('data', (d) => (stderr += d));
    const exited = new Promise((resolve) => proc.on('exit', (code, sig) => resolve({ code, sig })));
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
            proc.kill('SIGKILL');
            reject(new Error(`varnok_app_serve did not start in ${timeoutMs} ms: ${stderr}`));
        }, timeoutMs);
        let out = '';
        proc.stdout.on('data', (d) => {
            out += d;
            const m = /listening on (http:\/\/127\.0\.0\.1:\d+\/)/.exec(out);
            if (!m) return;
            clearTimeout(timer);
            resolve({
                url: m[1],
                proc,
                stderr: () => stderr,
                async stop(timeout = 10000) {
                    if (proc.exitCode !== null || proc.signalCode !== null) return exited;
                    proc.kill('SIGTERM');
                    const t = setTimeout(() => proc.kill('SIGKILL'), timeout);
                    const r = await exited;
                    clearTimeout(t);
                    return r;
                }
            });
        });
        proc.on('exit', (code) => {
            clearTimeout(timer);
            reject(new Error(`varnok_app_serve exited with ${code}: ${stderr}`));
        });
    });
}

export function launchChromium() {
    return chromium.launch({
        executablePath: process.env.VARNOK_CHROMIUM || '/usr/lib/chromium/chromium',
        headless: true
    });
}

// Runs the async test body; prints the failure and sets a non-zero exit status.
export async function run(name, body) {
    const started = Date.now();
    try {
        await body();
        console.log(`ok ${name} (${Date.now() - started} ms)`);
    } catch (e) {
        console.error(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
        process.exitCode = 1;
    }
}
