// The node's readiness for actions, its output lines and its end on its own:
// nodeActions(core) gives the members.
import { nodeReadyForActions as readyPredicate } from '../status.js';

export function nodeActions(core) {
    const { store, shell } = core;
    const s = () => store.get();
    const actions = {};

    actions.syncRequiredMessage = () => store.t(
        'Check your connection and network synchronization. Wait until the node is fully synced ' +
        'before sending messages, adding channels or sending coins.');
    actions.requireNodeSynchronized = () => {
        if (readyPredicate(s().node)) return true;
        const message = store.syncRequiredMessage();
        store.patch({ sendError: message });
        store.showToast(message, 'error');
        return false;
    };

    // ---- node output lines and the node's end ----
    // The node ended on its own: the interface leaves for the node step with the exit in its
    // error line, as after a failed start. Ignored unless a started node is believed running
    // (a start in progress reports its own failure).
    actions.nodeExited = (exitText) => {
        if (!s().node.running) return;
        const how = typeof exitText === 'string' && exitText.trim() !== ''
            ? ' (' + exitText.trim() + ')' : '';
        store.patch({
            node: { ...s().node, running: false, statusReliable: false, synced: false },
            wallet: { ...s().wallet, unlocked: false, balance: null, balLoading: false },
            mining: { ...s().mining, status: 'stopped', msg: '', startedAt: 0 },
            // Kept in the node's words; the error line says it in the interface's language.
            onb: { step: 'node', busy: false, error: 'Node stopped' + how },
            drawer: false,
            modal: null,
            phase: 'onboard',
        });
    };

    actions.bindNodeEvents = async () => {
        if (store.plain.nodeEventsBound) return;
        store.plain.nodeEventsBound = true;
        try {
            await shell.listen('node://line', (event) => {
                const text = typeof event?.payload?.text === 'string' ? event.payload.text : '';
                store.handleNodeLine(text);
            });
            await shell.listen('node://exit', (event) => store.nodeExited(event?.payload?.text));
        } catch {
            // No node events then; nothing retries.
        }
    };

    return actions;
}
