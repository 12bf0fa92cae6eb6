// The text clipboard menu that replaces the web view's own context menu.
//   menuItems({ kind, password, hasSelection }) -> ['Copy', 'Cut', 'Paste', 'Select all'] subset
//   placeMenu(x, y, width, height, viewW, viewH) -> {x, y} kept 8 pixels inside the window
//   isWritableField(element)  an enabled, writable text input or text area
// Item names are shown untranslated.

export const MENU_MARGIN = 8;

const TEXT_INPUT_TYPES = new Set([
    'text', 'password', 'search', 'email', 'url', 'tel', 'number', '',
]);

export function isWritableField(el) {
    if (!el || el.disabled || el.readOnly) return false;
    const tag = String(el.tagName ?? '').toLowerCase();
    if (tag === 'textarea') return true;
    if (tag !== 'input') return false;
    return TEXT_INPUT_TYPES.has(String(el.type ?? '').toLowerCase());
}

export function menuItems({ kind, password = false, hasSelection = false }) {
    const items = [];
    if (!password) items.push('Copy');
    if (kind === 'editable' && hasSelection && !password) items.push('Cut');
    if (kind === 'editable') items.push('Paste');
    if (kind === 'editable' && !password) items.push('Select all');
    return items;
}

export function placeMenu(x, y, width, height, viewW, viewH) {
    const maxX = Math.max(MENU_MARGIN, viewW - width - MENU_MARGIN);
    const maxY = Math.max(MENU_MARGIN, viewH - height - MENU_MARGIN);
    return {
        x: Math.min(Math.max(x, MENU_MARGIN), maxX),
        y: Math.min(Math.max(y, MENU_MARGIN), maxY),
    };
}
