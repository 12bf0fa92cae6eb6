// Russian texts of the pages that the interface dictionary does not hold, and a translation
// store that looks here first in Russian:  {$trx('No Theme')}
import { derived } from 'svelte/store';
import { store, tr } from '../store.js';

export const RU_EXTRA = Object.freeze({
    'No Theme': 'Без темы',
    '0x… or bare 64-hex hash': '0x… или хеш из 64 hex-символов',
    'up to 32 characters. Creating a channel adds it to your list. A free name belongs to whoever posts the first message in it.':
        'до 32 символов. Создание канала добавляет его в ваш список. Свободное имя принадлежит тому, кто первым опубликует в нём сообщение.'
});

export const trx = derived([tr, store], ([t, s]) => (text) =>
    (s.lang === 'ru' && Object.hasOwn(RU_EXTRA, text) ? RU_EXTRA[text] : t(text)));
