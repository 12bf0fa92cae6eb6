// Test doubles: a clock whose timers run only when the test advances it, and a shell whose
// commands answer from a table and record every call.

export const flush = () => new Promise((resolve) => setImmediate(resolve));

export class FakeTimers {
    constructor() {
        this.now = 0;
        this.nextId = 1;
        this.pending = new Map(); // id -> {at, fn, every}
    }

    setTimeout(fn, ms) {
        const id = this.nextId++;
        this.pending.set(id, { at: this.now + Math.max(0, ms), fn, every: 0 });
        return id;
    }

    setInterval(fn, ms) {
        const id = this.nextId++;
        this.pending.set(id, { at: this.now + ms, fn, every: ms });
        return id;
    }

    clearTimeout(id) {
        this.pending.delete(id);
    }

    clearInterval(id) {
        this.pending.delete(id);
    }

    // Runs every timer due up to now + ms in time order, letting promises settle after each.
    async advance(ms) {
        const target = this.now + ms;
        await flush();
        for (;;) {
            let nextId = null;
            let next = null;
            for (const [id, t] of this.pending) {
                if (t.at <= target && (next === null || t.at < next.at)) {
                    next = t;
                    nextId = id;
                }
            }
            if (next === null) break;
            this.now = next.at;
            if (next.every > 0) next.at += next.every;
            else this.pending.delete(nextId);
            next.fn();
            for (let i = 0; i < 5; i++) await flush();
        }
        this.now = target;
        await flush();
    }

    count() {
        return this.pending.size;
    }
}

// handlers: { command: value | (args) => value | Promise }; a thrown value rejects the call.
export class FakeShell {
    constructor(handlers = {}) {
        this.handlers = { ...handlers };
        this.calls = [];
        this.listeners = new Map();
    }

    async invoke(cmd, args) {
        this.calls.push({ cmd, args: structuredClone(args), at: this.clock?.now });
        if (!(cmd in this.handlers)) throw `Command ${cmd} not found`;
        const h = this.handlers[cmd];
        return typeof h === 'function' ? h(args) : h;
    }

    async listen(event, handler) {
        this.listeners.set(event, handler);
        return () => this.listeners.delete(event);
    }

    emit(event, payload) {
        this.listeners.get(event)?.({ payload });
    }

    commands() {
        return this.calls.map((c) => c.cmd);
    }

    callsOf(cmd) {
        return this.calls.filter((c) => c.cmd === cmd);
    }
}
