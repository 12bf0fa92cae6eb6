// The one bridge to the window shell (`window.__varnokShell`, installed by the program before
// any page script runs).
//
//   invoke(cmd, args = {}) -> Promise   rejects with the command's error text (a string)
//   listen(event, handler) -> Promise<unlisten>; handler receives {payload}
//   win.minimize() .maximize() .unmaximize() .toggleMaximize() .close() .isMaximized()
//      .startDragging() .startResizeDragging(direction) .onResized(handler)
//
// Without a shell (a plain browser tab) every call fails with "shell unavailable", so the
// interface shows its usual error paths instead of throwing at load.

import { errorText } from './helpers.js';

const UNAVAILABLE = 'shell unavailable';

function bridge() {
    return typeof window !== 'undefined' ? window.__varnokShell : undefined;
}

export async function invoke(cmd, args = {}) {
    const shell = bridge();
    if (!shell || typeof shell.invoke !== 'function') throw UNAVAILABLE;
    try {
        return await shell.invoke(cmd, args);
    } catch (e) {
        throw errorText(e);
    }
}

export async function listen(event, handler) {
    const shell = bridge();
    if (!shell || typeof shell.listen !== 'function') throw UNAVAILABLE;
    return shell.listen(event, handler);
}

function windowCall(name) {
    return async (...args) => {
        const w = bridge()?.window;
        if (!w || typeof w[name] !== 'function') throw UNAVAILABLE;
        return w[name](...args);
    };
}

export const win = Object.freeze({
    minimize: windowCall('minimize'),
    maximize: windowCall('maximize'),
    unmaximize: windowCall('unmaximize'),
    toggleMaximize: windowCall('toggleMaximize'),
    close: windowCall('close'),
    isMaximized: windowCall('isMaximized'),
    startDragging: windowCall('startDragging'),
    startResizeDragging: windowCall('startResizeDragging'),
    onResized: windowCall('onResized'),
});

// The shell object the store is built over; tests pass their own with the same two members.
export const shell = Object.freeze({ invoke, listen });
