// The store's own members and what its action modules share. createCore({ shell, timers, doc,
// onPatch }) gives { store, shell, timers, doc, setLang, setRec, sleep }: `store` holds plain,
// savedState, translator, get, subscribe, patch, t, tr, invoke, extend and later; `onPatch`
// runs after every patch, once the subscribers have seen it.
import { Translator } from '../i18n.js';
import { initialState, initialPlain } from './state.js';

export function createCore({ shell, timers, doc, onPatch }) {
    let state = initialState();
    const subscribers = new Set();
    const translator = new Translator();
    const trSubscribers = new Set();

    const store = {
        plain: initialPlain(),
        savedState: {},
        translator,
    };

    // ---- observable state ----
    store.get = () => state;
    store.subscribe = (fn) => {
        subscribers.add(fn);
        fn(state);
        return () => subscribers.delete(fn);
    };
    store.patch = (changes) => {
        state = { ...state, ...changes };
        for (const fn of [...subscribers]) fn(state);
        onPatch();
    };
    const setRec = (field, changes) => store.patch({ [field]: { ...state[field], ...changes } });

    // ---- translation ----
    store.t = (text) => translator.t(text);
    store.tr = {
        subscribe(fn) {
            trSubscribers.add(fn);
            fn(store.t);
            return () => trSubscribers.delete(fn);
        },
    };
    const setLang = (lang) => {
        if (lang !== 'en' && lang !== 'ru') return;
        translator.setLang(lang);
        if (doc?.documentElement) doc.documentElement.lang = lang;
        // A fresh function each time, so that views reading $tr draw again.
        const fn = (text) => translator.t(text);
        store.t = fn;
        for (const sub of [...trSubscribers]) sub(fn);
        if (state.lang !== lang) store.patch({ lang });
    };

    // ---- commands ----
    store.invoke = (cmd, args = {}) => shell.invoke(cmd, args);

    store.extend = (actions) => {
        for (const [name, fn] of Object.entries(actions)) {
            if (name in store) throw new Error(`store member ${name} already exists`);
            store[name] = fn;
        }
        return store;
    };

    store.later = (action, ms) => timers.setTimeout(action, ms);
    const sleep = (ms) => new Promise((resolve) => store.later(resolve, ms));

    return { store, shell, timers, doc, setLang, setRec, sleep };
}
