// Importing this module puts the pages' actions on the interface store.
import { store } from '../store.js';
import { installPageActions } from './actions.js';

installPageActions(store);
