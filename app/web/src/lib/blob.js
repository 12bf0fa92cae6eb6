// Saved-state blobs: a map of keys as JSON, UTF-8, each byte XOR the scramble key (index over
// the whole text modulo its length), then standard Base64. Decoding reverses this; an empty
// blob or any failure gives an empty map.
//
//   encodeBlob(map) -> text      decodeBlob(text) -> map
//   isChatsKey(key)              keys of "chats.dat"; every other key lives in "settings.dat"
//   blobNameFor(key)

export const blobScrambleKey = 'vrnk-gui-blob/1';
export const SETTINGS_BLOB = 'settings.dat';
export const CHATS_BLOB = 'chats.dat';

const KEY_BYTES = new TextEncoder().encode(blobScrambleKey);
// String.fromCharCode takes its bytes as arguments: keep each call well below engine limits.
const CHUNK = 0x8000;

function scramble(bytes) {
    const out = new Uint8Array(bytes.length);
    for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] ^ KEY_BYTES[i % KEY_BYTES.length];
    return out;
}

function bytesToBase64(bytes) {
    let binary = '';
    for (let i = 0; i < bytes.length; i += CHUNK) {
        binary += String.fromCharCode.apply(null, bytes.subarray(i, i + CHUNK));
    }
    return btoa(binary);
}

function base64ToBytes(text) {
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
}

export function encodeBlob(map) {
    const json = JSON.stringify(map ?? {});
    return bytesToBase64(scramble(new TextEncoder().encode(json)));
}

export function decodeBlob(text) {
    if (typeof text !== 'string' || text === '') return {};
    try {
        const json = new TextDecoder('utf-8').decode(scramble(base64ToBytes(text)));
        const value = JSON.parse(json);
        if (value === null || typeof value !== 'object' || Array.isArray(value)) return {};
        return value;
    } catch {
        return {};
    }
}

export function isChatsKey(key) {
    return /^(channels|pending|seen)_/.test(key);
}

export function blobNameFor(key) {
    return isChatsKey(key) ? CHATS_BLOB : SETTINGS_BLOB;
}
