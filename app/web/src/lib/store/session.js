// Where a page loaded while a node already runs takes up: resumePoint(session) reads the
// answer of app_session ({active, nodes: [{wallet, lite, running, pid, unlocked, waiting,
// mining}]}) and gives
//   null                                     nothing runs: a first launch
//   {kind: 'app', mode, mining, activate}    an open wallet; mining 'solo', 'pool' or null;
//                                            activate when the node is not the active one yet
//   {kind: 'step', mode, step, prompt, restored}   a node waiting at a wallet question
//   {kind: 'starting', mode}                 a node that has not reached a question yet
// mode is 'lite' or 'advanced'. Plain ES module, so `node --test` can import it.
import { isRecord } from './state.js';

// The node's open question -> the onboarding step that answers it and the store's `prompt`.
const QUESTIONS = {
    password: { step: 'unlock', prompt: 'unlock', restored: false },
    unlock: { step: 'unlock', prompt: 'unlock', restored: false },
    mnemonic: { step: 'restore', prompt: 'mnemonic', restored: false },
    create: { step: 'create', prompt: 'create', restored: false },
    // the new password of a restored phrase
    restore: { step: 'create', prompt: 'create-restored', restored: true },
    choice: { step: 'choose', prompt: 'choice', restored: false },
};

export function resumePoint(session) {
    if (!isRecord(session) || !Array.isArray(session.nodes)) return null;
    const running = session.nodes.filter((n) => isRecord(n) && n.running === true);
    const hasActive = session.active !== null && session.active !== undefined;
    const active = hasActive
        ? running.find((n) => String(n.wallet) === String(session.active)) : undefined;
    const node = active ?? running[0];
    if (!node) return null;
    const mode = node.lite === true ? 'lite' : 'advanced';
    if (node.unlocked === true) {
        const mining = node.mining === 'solo' || node.mining === 'pool' ? node.mining : null;
        return { kind: 'app', mode, mining, activate: active === undefined };
    }
    const question = Object.prototype.hasOwnProperty.call(QUESTIONS, node.waiting)
        ? QUESTIONS[node.waiting] : null;
    if (!question) return { kind: 'starting', mode };
    return { kind: 'step', mode, ...question };
}
