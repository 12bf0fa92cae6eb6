// A real interface store over a recording fake shell and hand-driven timers.
import { createStore } from '../../src/lib/store.js';

export const ME = 'a'.repeat(64);
export const OTHER = 'b'.repeat(64);

export function fakeStore({ replies = {}, now = () => 1_000_000 } = {}) {
    const calls = [];
    const queue = [];
    const shell = {
        async invoke(cmd, args) {
            calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
            const r = replies[cmd];
            const value = typeof r === 'function' ? r(args, calls) : r;
            if (value instanceof Error) throw value.message;
            return value;
        },
        async listen() {
            return () => {};
        }
    };
    const timers = {
        setTimeout: (fn, ms) => queue.push({ fn, ms }) && queue.length,
        clearTimeout: () => {},
        setInterval: () => 0,
        clearInterval: () => {}
    };
    const store = createStore({ shell, timers, now, random: () => 0.5 });
    const toasts = [];
    store.subscribe((s) => {
        if (s.toast && toasts[toasts.length - 1] !== s.toast) toasts.push(s.toast);
    });
    const runTimers = async (maxMs = Infinity) => {
        for (let i = 0; i < queue.length; i += 1) {
            const item = queue[i];
            if (item && !item.done && item.ms <= maxMs) {
                item.done = true;
                await item.fn();
            }
        }
    };
    const ready = (extra = {}) => store.patch({
        phase: 'app',
        node: { running: true, height: 100, networkHeight: 100, blocksLeft: 0, synced: true,
            statusReliable: true, peer: '' },
        wallet: { unlocked: true, address: ME, seed: '', balance: null, balLoading: false },
        ...extra
    });
    const named = (cmd) => calls.filter((c) => c.cmd === cmd);
    return { store, calls, named, toasts, runTimers, ready };
}

export const fail = (text) => new Error(text);
