// Mining figures: threads, hash rates, found-block lines and reward unlocks.

export const MIN_THREADS = 1;
export const MAX_THREADS = 256;
export const SOLO_REWARD = 240;
export const REWARD_LOCK = 100;
export { DEFAULT_POOL, POOL_WEB_URL, SOURCE_REPO_URL, BLOCK_REWARD_TEXT, POOL_INFO_TEXT } from '../constants.js';
import { DEFAULT_POOL } from '../constants.js';

const FOUND = /Found block\s*#(\d+):\s*([0-9a-fA-F]{16,64})/;
const MINED = /Mined and broadcasted block\s*#(\d+)\s+([0-9a-fA-F]{16,64})/;

export function clampThreads(n) {
    const v = Math.trunc(Number(n));
    if (!Number.isFinite(v) || v < MIN_THREADS) return MIN_THREADS;
    return Math.min(v, MAX_THREADS);
}

/** The thread field after an input: digits only, empty is 1, clamped to 1..256. */
export function threadsFromInput(text) {
    const digits = String(text ?? '').replace(/\D/g, '');
    if (digits === '') return MIN_THREADS;
    return clampThreads(Number(digits));
}

export function hashrateText(hps) {
    const v = Number(hps);
    if (!Number.isFinite(v) || !(v > 0)) return '0 H/s';
    if (v >= 1e9) return (v / 1e9).toFixed(2) + ' GH/s';
    if (v >= 1e6) return (v / 1e6).toFixed(2) + ' MH/s';
    if (v >= 1e3) return (v / 1e3).toFixed(2) + ' KH/s';
    return Math.round(v) + ' H/s';
}

export function lockedText(coins, locale) {
    const v = Number(coins);
    if (!Number.isFinite(v)) return '0 VRNK';
    return v.toLocaleString(locale, { maximumFractionDigits: 8 }) + ' VRNK';
}

/** A node line announcing a found block, or null. */
export function parseFoundBlock(line) {
    const s = String(line ?? '');
    const m = FOUND.exec(s) || MINED.exec(s);
    if (!m) return null;
    const height = Number(m[1]);
    if (!Number.isFinite(height)) return null;
    return { height, hash: m[2].toLowerCase() };
}

export function unlockLeft(blockHeight, nodeHeight) {
    return Math.max(0, blockHeight + REWARD_LOCK - Math.max(Number(nodeHeight) || 0, blockHeight));
}

/** Blocks to the nearest unlock as shown, or null. */
export function shownUnlock(mining, nodeHeight) {
    if (mining.rewardUnlockLeft !== null && mining.rewardUnlockLeft !== undefined) return mining.rewardUnlockLeft;
    if (mining.lastBlock) return unlockLeft(mining.lastBlock.height, nodeHeight);
    return null;
}

/**
 * The mining record after a node line; null when the line announces nothing new.
 * The same block announced twice (found, then broadcast) counts once. `at()` gives the time
 * text; it is called only for a new block, since formatting a date costs more than the line.
 */
export function miningAfterLine(mining, line, { nodeHeight, balance, at }) {
    const found = parseFoundBlock(line);
    if (!found) return null;
    if (mining.lastBlock && mining.lastBlock.hash === found.hash) return null;
    const locked = balance && Number.isFinite(balance.locked) ? balance.locked : 0;
    return {
        ...mining,
        mode: 'solo',
        status: 'running',
        msg: 'Block found and broadcasted. Reward will appear after network confirmations.',
        lastBlock: { height: found.height, hash: found.hash, at: at() },
        foundCount: (mining.foundCount || 0) + 1,
        rewardUnlockLeft: unlockLeft(found.height, nodeHeight),
        lockedRewards: Math.max(mining.lockedRewards || 0, locked, SOLO_REWARD)
    };
}

/** The pool start arguments from the typed fields. */
export function poolArgs(pool, payout, walletAddress, threads) {
    const host = String(pool ?? '').trim() || DEFAULT_POOL;
    const account = String(payout || walletAddress || '').trim().replace(/^0x/i, '');
    return { host, account, threads };
}
