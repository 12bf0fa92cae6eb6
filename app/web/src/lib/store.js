// The interface store: one object created when the page script loads, read by every view.
//
// Observable state (Svelte store contract):
//     $store.page, $store.node.height ...        in a component, after `import { store }`
//     store.get()                                the current state object
//     store.patch({ page: 'wallet' })            shallow merge; a record field is replaced whole:
//     store.patch({ node: { ...store.get().node, height: 5 } })
//     store.subscribe(fn) -> unsubscribe
// Translation, reactive to the language:
//     import { tr } from './store.js';  {$tr('Wallet')}     outside views: store.t('Wallet')
// Plain (not observed) members live in `store.plain`; initialPlain() in store/state.js lists
// them with their first values.
// Saved state: store.savedState (key -> JSON value), store.saveState({ key: value }); a key is
// removed by saving it as undefined. Blobs are written 120 ms after the last save of each, or
// at once with store.saveState(record, { flush: true }).
// Commands: store.invoke(cmd, args) goes through the shell (rejects with an error text).
//
// Core actions (store/*.js): later, init, showToast, setToast, openModal, closeModal, setPage,
// setDrawer, saveLang, selectNodeModeFirstRun, startNode, onbGoto, submitRestore, submitUnlock,
// submitCreate, finishLogin, commitActive, resumeLogin (a page loaded again over an open
// wallet, store/session.js), confirmSeedBackup, ensureDefaultChannels, saveWallets,
// forgotPasswordExit, refreshStatus, refreshBalance, scanChannelsAfterNewBlock,
// syncRequiredMessage, requireNodeSynchronized, bindNodeEvents, nodeExited,
// nodeReadyForActions(),
// walletsSorted(), hydrate, loadSavedState, applyAccent; errorText(e) and friendlyNodeError(e)
// (the latter translated with this store's language).
//
// The actions of the four pages (chat/, wallet/, mining/ and settings/actions.js) are put on
// every store as it is made, with store.extend({ name: fn }); a name that is already a member is
// refused (throws), so a page cannot replace a core action. The core calls loadChannels(),
// openChannel(id) and handleNodeLine(text) of the channel and mining pages.
//
// The members come from the modules in store/ (core.js: state, translation, commands; ui.js,
// saved.js, onboarding.js, wallet_steps.js, login.js, logout.js, polling.js, node.js), each a
// function that gives its actions; the starting state is in store/state.js.
//
// createStore({ shell, timers, doc, now, random }) builds a separate store (tests pass fakes):
// `shell` has invoke/listen as in shell.js, `timers` has setTimeout/clearTimeout/setInterval/
// clearInterval; `now` (ms clock) and `random` go to the page actions.

import { shell as realShell } from './shell.js';
import { createCore } from './store/core.js';
import { uiActions } from './store/ui.js';
import { savedStateActions } from './store/saved.js';
import { onboardingActions } from './store/onboarding.js';
import { walletStepActions } from './store/wallet_steps.js';
import { loginActions } from './store/login.js';
import { logoutActions } from './store/logout.js';
import { pollingActions, pollSync } from './store/polling.js';
import { nodeActions } from './store/node.js';
import { channelActions } from './chat/actions.js';
import { walletActions } from './wallet/actions.js';
import { miningActions } from './mining/actions.js';
import { settingsActions } from './settings/actions.js';

const realTimers = {
    setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
    clearTimeout: (id) => globalThis.clearTimeout(id),
    setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval: (id) => globalThis.clearInterval(id),
};

export function createStore({ shell = realShell, timers = realTimers, doc, now, random } = {}) {
    const core = createCore({ shell, timers, doc, onPatch: () => syncPolling() });
    const syncPolling = pollSync(core);
    const { store } = core;
    for (const actions of [uiActions, savedStateActions, onboardingActions, walletStepActions,
        loginActions, logoutActions, pollingActions, nodeActions]) {
        store.extend(actions(core));
    }
    // Left undefined, each clock falls back to the page module's own default.
    const pageOpts = { now, random };
    store.extend(channelActions(store, pageOpts));
    store.extend(walletActions(store, pageOpts));
    store.extend(miningActions(store, pageOpts));
    store.extend(settingsActions(store, pageOpts));
    return store;
}

// The page's store, over the real shell and timers.
export const store = createStore({
    doc: typeof document !== 'undefined' ? document : undefined,
});
export const tr = store.tr;
