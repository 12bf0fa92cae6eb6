// Clipboard access of the page.
//   copyText(text) -> Promise<boolean>   the web view's clipboard, else a hidden text area and the
//                                        copy command; false when both refuse
//   readText() -> Promise<string>        rejects when the clipboard cannot be read

function legacyCopy(text) {
    if (typeof document === 'undefined') return false;
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.cssText = 'position:fixed;top:-1000px;left:-1000px;opacity:0';
    document.body.appendChild(area);
    const active = document.activeElement;
    area.select();
    let ok = false;
    try {
        ok = document.execCommand('copy');
    } catch {
        ok = false;
    }
    area.remove();
    if (active && typeof active.focus === 'function') active.focus();
    return ok;
}

export async function copyText(text) {
    const value = String(text ?? '');
    try {
        if (typeof navigator !== 'undefined' && navigator.clipboard?.writeText) {
            await navigator.clipboard.writeText(value);
            return true;
        }
    } catch {
        // fall through to the copy command
    }
    return legacyCopy(value);
}

export async function readText() {
    if (typeof navigator === 'undefined' || !navigator.clipboard?.readText) {
        throw new Error('clipboard unavailable');
    }
    return navigator.clipboard.readText();
}
