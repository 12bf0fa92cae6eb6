// Start-up and the onboarding's node steps: the splash, the node mode and the node's start.
// onboardingActions(core) gives the members; the wallet questions the node then asks are in
// wallet_steps.js.
import { errorText } from '../helpers.js';
import { WALLET_ID, DEFAULT_PORT, SPLASH_MS } from '../constants.js';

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
        store.patch({ onb: { step: fromModeStep ? 'mode' : 'node', busy: true, error: '' } });
        const mode = s().nodeMode;
        const portText = String(port || DEFAULT_PORT).trim();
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
