// The wallet questions of the onboarding, asked by a started node: restore from a phrase,
// unlock, create. walletStepActions(core) gives submitRestore, submitUnlock and submitCreate.
import { errorText, nodeEnded } from '../helpers.js';
import { passwordOk, seedPhraseOk } from '../validators.js';
import { WALLET_ID } from '../constants.js';

export function walletStepActions(core) {
    const { store, setRec } = core;
    const s = () => store.get();
    const actions = {};

    // A wallet step's late failure does not take the user back from the node step that the
    // node's exit already showed.
    // A node that ended while asked takes the user to the node step, where it starts again.
    const onbError = (step, error) => {
        if (!s().node.running && s().onb.step === 'node' && s().onb.error !== '') return;
        if (nodeEnded(error)) {
            store.patch({
                node: { ...s().node, running: false },
                onb: { step: 'node', busy: false, error },
            });
            return;
        }
        store.patch({ onb: { step, busy: false, error } });
    };
    const onbBusy = () => setRec('onb', { busy: true, error: '' });

    // The node's start-up questions have no way back: past the choice, a new start of the
    // same wallet's node asks it again.
    const askChoiceAgain = async () => {
        const cfg = store.plain.cfg;
        const mode = s().nodeMode;
        store.plain.prompt = '';
        const word = await store.invoke('node_start', {
            id: WALLET_ID,
            exe: cfg.exe,
            cwd: '',
            port: mode === 'advanced' ? cfg.port : '',
            peer: cfg.peer,
            mode,
            portForwarding: cfg.portForwarding,
        });
        store.plain.prompt = String(word);
        if (word !== 'choice') throw store.t('Unexpected node response.');
    };
    // Brings the node to the choice unless it is there (or nothing is known of it).
    const toChoice = async () => {
        if (store.plain.prompt !== 'choice' && store.plain.prompt !== '') await askChoiceAgain();
    };

    actions.submitRestore = async (phrase) => {
        if (!seedPhraseOk(phrase)) {
            onbError('restore', store.t('Seed phrase must be 12–24 words.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            // After a refused phrase the node still waits for one: only the phrase goes.
            if (store.plain.prompt !== 'mnemonic') {
                await toChoice();
                store.plain.prompt = String(await store.invoke('wallet_restore', {}));
            }
            reply = await store.invoke('wallet_mnemonic', { words: String(phrase).trim() });
        } catch (e) {
            store.plain.seedProvidedForRestore = false;
            onbError('restore', errorText(e));
            return;
        }
        if (reply === 'ready') {
            store.plain.prompt = '';
            store.plain.seedProvidedForRestore = false;
            await store.finishLogin('Restoring wallet…');
        } else if (reply === 'create') {
            store.plain.prompt = 'create-restored';
            store.plain.seedProvidedForRestore = true;
            store.onbGoto('create');
        } else {
            onbError('restore', store.t('Unexpected node response.'));
        }
    };

    actions.submitUnlock = async (password) => {
        const pw = String(password ?? '');
        if (pw === '') {
            onbError('unlock', store.t('Enter the password.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            reply = await store.invoke('wallet_password', { pw });
        } catch (e) {
            onbError('unlock', errorText(e));
            return;
        }
        if (reply === 'ready') await store.finishLogin('Unlocking wallet…', pw);
        else onbError('unlock', store.t('Wrong password. Try again.'));
    };

    actions.submitCreate = async (password, repeat) => {
        const pw = String(password ?? '');
        if (!passwordOk(pw)) {
            onbError('create', store.t('Use at least 8 characters and one uppercase letter.'));
            return;
        }
        if (pw !== String(repeat ?? '')) {
            onbError('create', store.t('Passwords do not match.'));
            return;
        }
        onbBusy();
        let reply;
        try {
            // The password question open for a restored phrase is not a new wallet's.
            if (!store.plain.seedProvidedForRestore && store.plain.prompt !== 'create') {
                await toChoice();
                store.plain.prompt = String(await store.invoke('wallet_create', {}));
            }
            reply = await store.invoke('wallet_password', { pw });
        } catch (e) {
            onbError('create', errorText(e));
            return;
        }
        if (reply === 'ready') {
            store.plain.prompt = '';
            store.plain.showSeedAfterCreate = !store.plain.seedProvidedForRestore;
            store.plain.seedProvidedForRestore = false;
            await store.finishLogin('Creating wallet…', pw);
        } else {
            onbError('create', store.t('The node did not accept the password.'));
        }
    };

    return actions;
}
