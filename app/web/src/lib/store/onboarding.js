// Start-up and the onboarding's node steps: the splash, the node mode and the node's start.
// onboardingActions(core) gives the members; the wallet questions the node then asks are in
// wallet_steps.js.
import { errorText } from '../helpers.js';
import { portOk } from '../validators.js';
import { WALLET_ID, DEFAULT_PORT, SPLASH_MS } from '../constants.js';
import { resumePoint } from './session.js';

// A node still starting when the page loads is asked again this often, this many times, before
// the page boots as a first launch.
const STARTING_RETRY_MS = 250;
const STARTING_RETRIES = 20;

export function onboardingActions(core) {
    const { store, setRec, sleep } = core;
    const s = () => store.get();
    const actions = {};

    actions.init = async () => {
        if (store.plain.started) return;
        store.plain.started = true;
        try {
            await store.hydrate();
        } catch {
            // The initial values stay.
        }
        if (await resumeRunningNode()) return;
        await sleep(SPLASH_MS);
        if (store.plain.nodeModeChosen && s().nodeMode === 'lite') {
            const cfg = store.plain.cfg;
            await store.startNode(cfg.exe, '', cfg.peer, true);
            if (s().phase === 'splash') store.patch({ phase: 'onboard' });
        } else {
            store.patch({
                onb: { step: store.plain.nodeModeChosen ? 'node' : 'mode', busy: false, error: '' },
                phase: 'onboard',
            });
        }
    };

    // What the command layer runs: null when nothing (or a shell without app_session).
    const session = async () => {
        try {
            return resumePoint(await store.invoke('app_session', {}));
        } catch {
            return null;
        }
    };

    // A page loaded again while its node runs takes up where the node is, without starting or
    // stopping anything; true when it did.
    const resumeRunningNode = async () => {
        let point = await session();
        for (let i = 0; point?.kind === 'starting' && i < STARTING_RETRIES; i++) {
            await sleep(STARTING_RETRY_MS);
            point = await session();
        }
        if (!point || point.kind === 'starting') return false;
        store.plain.nodeModeChosen = true;
        store.patch({ nodeMode: point.mode });
        setRec('node', { running: true, peer: store.plain.cfg.peer });
        if (point.kind === 'app') {
            await store.resumeLogin(point);
            return true;
        }
        store.plain.prompt = point.prompt;
        store.plain.seedProvidedForRestore = point.restored;
        store.patch({ onb: { step: point.step, busy: false, error: '' }, phase: 'onboard' });
        return true;
    };

    actions.onbGoto = (step) => {
        // Back at the choice, a phrase given before no longer counts.
        if (step === 'choose') store.plain.seedProvidedForRestore = false;
        store.patch({ onb: { step, busy: false, error: '' } });
    };
    actions.selectNodeModeFirstRun = async (mode) => {
        if (mode !== 'lite' && mode !== 'advanced') return;
        store.patch({ nodeMode: mode });
        store.plain.nodeModeChosen = true;
        store.saveState({ nodeMode: mode });
        if (mode === 'lite') {
            const cfg = store.plain.cfg;
            await store.startNode(cfg.exe, '', cfg.peer, true);
        } else {
            store.onbGoto('node');
        }
    };

    actions.startNode = async (exe, port, peer, fromModeStep = false,
        portForwarding = store.plain.cfg.portForwarding) => {
        const mode = s().nodeMode;
        const portText = String(port || DEFAULT_PORT).trim();
        // A port the node cannot bind would be replaced by its default without a word.
        if (mode === 'advanced' && !portOk(portText)) {
            store.patch({ onb: { step: 'node', busy: false,
                error: store.t('Enter a port number from 1 to 65535.') } });
            return;
        }
        store.patch({ onb: { step: fromModeStep ? 'mode' : 'node', busy: true, error: '' } });
        const cfg = {
            exe: String(exe ?? '').trim(),
            port: portText,
            peer: String(peer ?? '').trim(),
            portForwarding: portForwarding !== false,
        };
        store.plain.cfg = cfg;
        store.plain.nodeModeChosen = true;
        store.saveState({ cfg, nodeMode: mode });
        let reply;
        try {
            reply = await store.invoke('node_start', {
                id: WALLET_ID,
                exe: cfg.exe,
                cwd: '',
                port: mode === 'advanced' ? portText : '',
                peer: cfg.peer,
                mode,
                portForwarding: cfg.portForwarding,
            });
        } catch (e) {
            store.patch({
                node: { ...s().node, running: false },
                onb: { step: 'node', busy: false, error: errorText(e) },
            });
            return;
        }
        store.plain.prompt = reply === 'ready' ? '' : String(reply);
        setRec('node', { running: true, peer: cfg.peer });
        if (reply === 'unlock') store.onbGoto('unlock');
        else if (reply === 'ready') await store.finishLogin('Unlocking wallet…');
        else store.onbGoto('choose');
    };

    return actions;
}
