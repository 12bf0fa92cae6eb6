// The interface's line icons: one SVG path per name, drawn in a 24 × 24 box with the stroke in
// the current text colour (1.7 units, round caps, no fill). Icon.svelte draws them; a name
// outside the set draws FALLBACK_ICON, a circle of radius 8 in the centre.

const circle = (cx, cy, r) => `M${cx - r} ${cy}a${r} ${r} 0 1 0 ${2 * r} 0a${r} ${r} 0 1 0 ${-2 * r} 0`;

export const FALLBACK_ICON = circle(12, 12, 8);

export const icons = Object.freeze({
    menu: 'M4 7h16M4 12h16M4 17h16',
    search: circle(11, 11, 6.5) + 'M20 20l-4.4-4.4',
    pin: 'M9 4h6M10 4v6l-3 4h10l-3-4V4M12 14v6',
    trash: 'M4 7h16M9 7V4.5h6V7M6.5 7l1 13h9l1-13M10 11v5.5M14 11v5.5',
    refresh: 'M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4.5v4h-4',
    info: circle(12, 12, 9) + 'M12 11v5.5M12 7.6v.1',
    plus: 'M12 5v14M5 12h14',
    x: 'M6 6l12 12M18 6L6 18',
    back: 'M15 5l-7 7 7 7',
    chevD: 'M6 9l6 6 6-6',
    check: 'M5 12.5l4.5 4.5L19 7.5',
    wallet: 'M4 7.5A2.5 2.5 0 0 1 6.5 5H18v3M4 7.5V17a2 2 0 0 0 2 2h14V8H6.5A2.5 2.5 0 0 1 4 7.5M16 13.5h.1',
    mining: 'M4 20l10-10M7 6.5Q13.5 1.5 17.5 6.5 22.5 10.5 17.5 17',
    settings: circle(12, 12, 3) + 'M12 3v2.5M12 18.5V21M3 12h2.5M18.5 12H21M5.6 5.6l1.8 1.8M16.6 16.6l1.8 1.8M5.6 18.4l1.8-1.8M16.6 7.4l1.8-1.8',
    chats: 'M4 5h16v11H9l-5 4V5M8 9.5h8M8 12.5h5',
    copy: 'M9 9h11v11H9zM15 9V4H4v11h5',
    link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
    eye: 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12' + circle(12, 12, 3),
    alert: 'M12 3.5L21.5 20h-19L12 3.5M12 10v4.5M12 17.2v.1',
    question: circle(12, 12, 9) + 'M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 1-1 1.7v.5M12 17v.1',
    lock: 'M6 11h12v9H6zM8.5 11V8a3.5 3.5 0 0 1 7 0v3M12 14.5v2',
    key: circle(8, 15, 4) + 'M11 12l8.5-8.5M16.5 6.5l2.5 2.5M14.5 8.5l2 2',
    ban: circle(12, 12, 8.5) + 'M6 6l12 12',
    bolt: 'M13 3L5 13.5h6L10 21l8-10.5h-6L13 3',
    logout: 'M10 4H5v16h5M14 8l4 4-4 4M18 12H9',
    user: circle(12, 8, 4) + 'M4.5 20.5c.8-4 3.8-6 7.5-6s6.7 2 7.5 6',
    hash: 'M9 4L7 20M17 4l-2 16M4.5 9h16M3.5 15h16',
    blocks: 'M4 4h7v7H4zM13 4h7v7h-7zM4 13h7v7H4zM13 13h7v7h-7z',
    dots: 'M5.5 12h.1M12 12h.1M18.5 12h.1',
    panel: 'M4 5h16v14H4zM9.5 5v14',
    bell: 'M6 16.5V11a6 6 0 0 1 12 0v5.5l1.5 1.5h-15L6 16.5M10 20.5h4',
    bellOff: 'M6 16.5V11a6 6 0 0 1 9.5-4.9M18 10.5v6l1.5 1.5h-15M10 20.5h4M4 4l16 16',
    bellClock: 'M5 16.5V11a6 6 0 0 1 9-5.2M3.5 18h11M9 20.5h3' + circle(17.5, 14.5, 4) + 'M17.5 12.5v2l1.3 1',
    soundOff: 'M4 9.5h3.5L12 5.5v13l-4.5-4H4zM16 9.5l5 5M21 9.5l-5 5',
    tone: 'M9 18V6l10-2v12' + circle(6.5, 18, 2.5) + circle(16.5, 16, 2.5),
    image: 'M4 5h16v14H4zM4 16l5-5 4 4 2.5-2.5L20 17' + circle(15.5, 9, 1.5),
    broom: 'M14 3l-3.5 8M6.5 11h8l2 10h-12l2-10M9 15.5V21M12.5 15.5V21',
    chevR: 'M9 6l6 6-6 6',
    report: 'M5 21V4M5 4h12l-2.5 4.5L17 13H5',
    newwindow: 'M14 4h6v6M20 4l-9 9M18 14v6H4V6h6',
    markunread: 'M4 6h16v12H4zM4 6l8 6.5L20 6' + circle(19, 5, 2.5),
    markread: 'M4 9.5L12 4l8 5.5V20H4zM4 9.5l8 5.5 8-5.5M9 11.5l2 2 4-4',
    edit: 'M4 20h4L19 9l-4-4L4 16v4M13.5 6.5l4 4',
    message: 'M4 5h16v11h-6.5L9 20v-4H4z',
    qr: 'M4 4h6v6H4zM14 4h6v6h-6zM4 14h6v6H4zM14 14h2.5v2.5H14zM17.5 17.5H20V20h-2.5zM14 20h.1M20 14h.1',
});

export const ICON_NAMES = Object.freeze(Object.keys(icons));

export function iconPath(name) {
    return Object.prototype.hasOwnProperty.call(icons, name) ? icons[name] : FALLBACK_ICON;
}
