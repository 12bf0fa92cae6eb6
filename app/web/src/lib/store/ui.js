// Toasts, dialogs, navigation, the language choice, the error helpers bound to the store's
// language, and the accent colour: uiActions(core) gives the store's members.
import { errorText, friendlyNodeError, accentTextFor } from '../helpers.js';
import { nodeReadyForActions as readyPredicate } from '../status.js';
import { TOAST_MS } from '../constants.js';

export function uiActions(core) {
    const { store, doc, setLang } = core;
    const s = () => store.get();
    const actions = {};

    actions.showToast = (text, kind = 'error') => {
        const toast = { text, kind };
        store.patch({ toast });
        store.later(() => {
            if (s().toast === toast) store.patch({ toast: null });
        }, TOAST_MS);
    };
    actions.setToast = (toast) => store.patch({ toast });
    // The seed words show alone: a toast left from the password attempts goes.
    actions.openModal = (type, props) => store.patch({
        modal: { type, props: props ?? {} },
        ...(type === 'seedShow' || type === 'seedBackup' ? { toast: null } : {}),
    });
    actions.closeModal = () => {
        const closed = s().modal;
        const changes = { modal: null };
        if (closed && (closed.type === 'seedShow' || closed.type === 'seedBackup') &&
            s().wallet.seed !== '') {
            changes.wallet = { ...s().wallet, seed: '' };
        }
        store.patch(changes);
    };
    actions.setPage = (page) => store.patch({ page });
    actions.setDrawer = (drawer) => store.patch({ drawer: !!drawer });
    actions.saveLang = (lang) => {
        if (lang !== 'en' && lang !== 'ru') return;
        setLang(lang);
        store.saveState({ lang });
    };

    // The shared error helpers, bound to this store's translation.
    actions.errorText = errorText;
    actions.friendlyNodeError = (value) => friendlyNodeError(value, store.t);

    actions.walletsSorted = () => s().wallets.slice(0, 1);
    actions.nodeReadyForActions = () => readyPredicate(s().node);

    // ---- accent colour ----
    actions.applyAccent = () => {
        const root = doc?.documentElement;
        if (!root?.style) return;
        const accent = s().t.accent;
        root.style.setProperty('--accent', accent);
        root.style.setProperty('--accent-text', accentTextFor(accent));
    };

    return actions;
}
