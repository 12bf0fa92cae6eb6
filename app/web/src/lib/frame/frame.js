// The window frame drawn by the page: the eight resize strips and the maximised state that
// the title bar and the strips follow. Plain logic, no components, so node --test can load it.
//
// `win` is the shell's window object (window.__varnokShell.window, reached through the
// interface's shell module): minimize, toggleMaximize, close, isMaximized, onResized and
// startResizeDragging are used here. Every call's failure is ignored.

// Directions by the shell's names; `cls` places the strip (see ResizeStrips.svelte).
export const RESIZE_STRIPS = [
    { dir: 'North', cls: 'n' },
    { dir: 'South', cls: 's' },
    { dir: 'West', cls: 'w' },
    { dir: 'East', cls: 'e' },
    { dir: 'NorthWest', cls: 'nw' },
    { dir: 'NorthEast', cls: 'ne' },
    { dir: 'SouthWest', cls: 'sw' },
    { dir: 'SouthEast', cls: 'se' }
];

// Runs one window call, swallowing both a throw and a rejected answer.
export function quietly(call) {
    try {
        return Promise.resolve(call()).catch(() => undefined);
    } catch {
        return Promise.resolve(undefined);
    }
}

// Reads the maximised state now and after every resize of the window, handing each answer
// to `onChange` (until the first one it counts as not maximised). Returns the stop function.
export function trackMaximized(win, onChange) {
    let stopped = false;
    let unlisten = null;
    const read = () =>
        quietly(() => win.isMaximized()).then((m) => {
            if (!stopped && typeof m === 'boolean') onChange(m);
        });
    read();
    quietly(() => win.onResized(read)).then((fn) => {
        if (stopped && typeof fn === 'function') fn();
        else unlisten = fn;
    });
    return () => {
        stopped = true;
        if (typeof unlisten === 'function') unlisten();
    };
}

// A press on a resize strip: only the primary button starts a resize drag.
export function stripPress(win, dir, event) {
    if (event.button !== 0) return false;
    event.preventDefault();
    quietly(() => win.startResizeDragging(dir));
    return true;
}
