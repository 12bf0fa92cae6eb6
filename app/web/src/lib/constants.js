// Fixed values shared by the store and the pages.

export const WALLET_ID = 1;
export const UI_VERSION = 'v1.0';
export const DEFAULT_PORT = '1111';

// Channels every installation starts with, in this order (added once per installation).
export const defaultChannels = ['varnoknews', 'varnokinfo'];
export const defaultChannelSeedKey = (channel, wid) => `defaultChannelSeeded_${channel}_${wid}`;
export const legacyDefaultChannelSeedKey = (wid) => `defaultChannelsSeeded_${wid}`;

export const SOURCE_REPO_URL = 'https://github.com/varnok-project/varnok';
export const DEFAULT_POOL = 'pool.varnok.org:4444';
export const POOL_WEB_URL = 'https://pool.varnok.org';

// The two dictionary keys that carry addresses (the mining page passes them to t as they are).
export const BLOCK_REWARD_TEXT =
    'Block reward is 240 VRNK. Emission rules are available on the Varnok website and on GitHub: ' +
    SOURCE_REPO_URL + '.';
export const POOL_INFO_TEXT =
    'If you mine in a pool, check payout details on the pool website. If you use our pool (' +
    DEFAULT_POOL + '), all payout information is available at ' + POOL_WEB_URL + '.';

// Phase timings in milliseconds.
export const SPLASH_MS = 2400;
export const SPLASH2_MIN_MS = 1500;
export const TOAST_MS = 7000;
export const SAVE_DEBOUNCE_MS = 120;
export const BALANCE_POLL_MS = 30000;
export const LANG_MENU_CLOSE_MS = 240;
