// Posting a message to the open channel: postActions(ctx) gives sendChannelMsg. The context is
// the one channelActions (actions.js) builds.
import { encodeChannelText, decodeChannelText } from './text.js';
import { pendingId } from './channels.js';
import { friendlyNodeError } from '../helpers.js';

export function postActions(ctx) {
    const { store, s, t, now, random, own, updateEntry } = ctx;
    const actions = {};

    actions.sendChannelMsg = async (text, fee, password) => {
        if (!store.requireNodeSynchronized()) return false;
        if (String(password ?? '') === '') {
            const message = t('Enter the wallet password.');
            store.patch({ sendError: message });
            store.showToast(message);
            return false;
        }
        const encoded = encodeChannelText(text);
        if (encoded === '') {
            store.showToast(t('After processing, the message became empty. Add normal text.'));
            return false;
        }
        const id = s().activeChannel;
        const feeText = String(fee ?? '') === '' ? '0' : String(fee);
        store.patch({ sendError: '', sendingMsg: true });
        let reply;
        try {
            reply = await store.invoke('node_write_channel', { name: id, text: encoded, fee: feeText, password });
        } catch (e) {
            const message = friendlyNodeError(e, t);
            store.patch({ sendError: message, sendingMsg: false });
            store.showToast(message);
            return false;
        }
        const cur = s();
        const pending = {
            id: pendingId(random),
            author: own(),
            text: decodeChannelText(encoded),
            ts: now(),
            pending: true,
            // The height at which the post left, so an older row with the same words is no match.
            postedHeight: cur.node.height
        };
        const pendingMsgs = { ...cur.pendingMsgs, [id]: [...(cur.pendingMsgs[id] || []), pending] };
        const channelMsgs = { ...cur.channelMsgs, [id]: [...(cur.channelMsgs[id] || []), pending] };
        store.patch({ pendingMsgs, channelMsgs });
        store.saveState({ pending_1: pendingMsgs });
        const entry = s().channels.find((c) => c.id === id);
        if (entry) {
            updateEntry(id, {
                owner: entry.owner === 'free' ? own() : entry.owner,
                lastText: pending.text,
                lastTs: pending.ts,
                lastAuthor: pending.author
            });
        }
        store.openModal('messageQueued', { channel: id, fee: feeText, result: String(reply ?? '') });
        store.showToast(t('Message added to the queue and is waiting to be included in the blockchain. ' +
            'For details, check Settings → Operation history.'), 'success');
        store.patch({ sendingMsg: false });
        return true;
    };

    return actions;
}
