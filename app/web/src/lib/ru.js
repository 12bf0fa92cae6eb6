// Russian texts of the interface, keyed by the English text exactly as the views pass it
// (trailing blanks and punctuation included). Product words stay as they are.

import {
    BLOCK_REWARD_TEXT, POOL_INFO_TEXT, SOURCE_REPO_URL, DEFAULT_POOL, POOL_WEB_URL,
} from './constants.js';

export const russianTexts = Object.freeze({
    // Navigation, channel list and settings tabs
    "Chats": "Каналы",
    "Wallet": "Кошелёк",
    "Mining": "Майнинг",
    "Settings": "Настройки",
    "Add wallet": "Добавить кошелёк",
    "Node connected": "Нода подключена",
    "Node stopped": "Нода остановлена",
    "Menu": "Меню",
    "Search": "Поиск",
    "Search channels": "Поиск каналов",
    "No chats yet": "Каналов пока нет",
    "Nothing found": "Ничего не найдено",
    "Open a channel to start": "Создайте канал, чтобы начать",
    "No chats match": "Нет подходящих каналов",
    "Searching blockchain": "Поиск в блокчейне",
    "Checking the blockchain for this channel": "Проверяем этот канал в блокчейне",
    "FOUND IN BLOCKCHAIN": "НАЙДЕНО В БЛОКЧЕЙНЕ",
    "If this exact channel is not added, the node checks the blockchain after 1 second.":
        "Если такой канал ещё не добавлен, нода проверит блокчейн через 1 секунду.",
    "Blockchain channel search works only for exact names: a-z, 0-9, up to 32 characters.":
        "Поиск каналов в блокчейне работает только по точным именам: a-z, 0-9, до 32 символов.",
    "New channel or chat": "Создать канал",
    "Open channel": "Создать канал",
    "Create channel": "Создать канал",
    "Create a channel to start": "Создайте канал, чтобы начать",
    "New private chat": "Личные сообщения отключены",
    "balance loading…": "баланс загружается…",
    "read only": "только чтение",
    "channel already belongs to another wallet": "канал уже принадлежит другому кошельку",
    "Back to chats": "Назад к каналам",
    "Node": "Нода",
    "History": "История",
    "Security": "Безопасность",
    "Blocked": "Заблокированные",
    "Sent keys": "Отправленные ключи",
    "Find by key": "Поиск по ключу",
    "Language": "Язык",
    // Node modes, connection and synchronisation
    "Full Varnok node: wallet, coins, channels, messages, mining, optional port forwarding, peer sharing and full network participation.":
        "Полная нода Varnok: кошелёк, монеты, каналы, сообщения, майнинг, необязательный проброс порта, обмен пирами и полноценное участие в сети.",
    "Optional port forwarding": "Необязательный проброс порта",
    "Full node with mining, optional incoming connections and full network participation.":
        "Полная нода с майнингом, необязательными входящими подключениями и полноценным участием в сети.",
    "The local TCP port used by your Advanced node.":
        "Локальный TCP-порт, который использует ваша Advanced-нода.",
    "Open port / incoming connections": "Открыть порт / входящие подключения",
    "Port forwarding is optional.": "Проброс порта необязателен.",
    "Port forwarding is optional. If enabled, Varnok will try to open this port with UPnP. Other nodes will be able to connect to your node directly, and your IP address may be shared between Varnok nodes so users can find and connect to you. This can improve sync, block propagation and connection speed, and may slightly help mining because your node receives blocks faster.":
        "Проброс порта необязателен. Если он включён, Varnok попробует открыть этот порт через UPnP. Другие ноды смогут подключаться к вашей ноде напрямую, а ваш IP-адрес может передаваться между нодами Varnok, чтобы пользователи могли найти вас и подключиться. Это может ускорить синхронизацию, распространение блоков и подключения, а также немного помочь майнингу, потому что ваша нода будет получать блоки быстрее.",
    "port forwarding enabled": "проброс порта включён",
    "port forwarding disabled": "проброс порта выключен",
    "Full Varnok node with mining, optional port forwarding, peer sharing and full network participation.":
        "Полная нода Varnok с майнингом, необязательным пробросом порта, обменом пирами и полноценным участием в сети.",
    "Node not connected": "Нода не подключена",
    "Node connected to": "Нода подключена к",
    "Node running": "Нода работает",
    "height": "высота",
    "version": "версия",
    "Synced": "синхронизировано",
    "Syncing": "Синхронизация",
    "Checking network": "Проверка сети",
    "Waiting for connection": "Ожидание подключения",
    "Check your connection and network synchronization. Wait until the node is fully synced before sending messages, adding channels or sending coins.":
        "Проверьте подключение и синхронизацию с сетью. Дождитесь полной синхронизации ноды, чтобы отправлять сообщения, добавлять каналы или переводить монеты.",
    "Wait until the node finishes synchronization before sending messages, adding channels or sending coins.":
        "Проверьте подключение и синхронизацию с сетью. Дождитесь полной синхронизации ноды, чтобы отправлять сообщения, добавлять каналы или переводить монеты.",
    "Sync progress": "Ход синхронизации",
    "up to date": "актуально",
    "blocks left": "блоков осталось",
    "peer tips": "tip-ов пиров",
    "local height": "локальная высота",
    "network height": "высота сети",
    "best peer": "лучший пир",
    "Node sync status": "Состояние синхронизации ноды",
    "Local height is the number of blocks stored on this device. Network height is the highest fresh tip reported by connected peers. When both numbers match, the node is synced.":
        "Локальная высота — это число блоков, сохранённых на этом устройстве. Высота сети — самый высокий свежий tip, о котором сообщают подключённые пиры. Когда оба числа совпадают, нода синхронизирована.",
    "Connection": "Подключение",
    "The app uses the standard local Varnok node settings automatically.":
        "Приложение автоматически использует стандартные настройки локальной ноды Varnok.",
    "Path to varnok": "Путь к varnok",
    "Leave empty if varnok is in the standard folder next to this app.":
        "Оставьте пустым, если varnok лежит в стандартной папке рядом с приложением.",
    "Node port": "Порт ноды",
    "Default is 1111. The app may also use 2222 automatically if needed; you can edit the port manually.":
        "По умолчанию 1111. При необходимости приложение может автоматически использовать 2222; порт можно изменить вручную.",
    "Peer IP (optional)": "IP пира (необязательно)",
    "empty = built-in peer list": "пусто = встроенный список пиров",
    "Peer port": "Порт пира",
    "If the peer IP is left empty, the node connects through the built-in peer list (peers.txt).":
        "Если IP пира не указан, нода подключается через встроенный список пиров (peers.txt).",
    "Connect node": "Подключить ноду",
    "Stop node": "Остановить ноду",
    "Refresh status": "Обновить статус",
    // Wallet page, transfers and transaction history
    "Wallet operations": "Операции кошелька",
    "Pending": "Ожидают",
    "Confirming": "Подтверждаются",
    "Confirmed": "Подтверждены",
    "limit": "лимит",
    "Refresh": "Обновить",
    "Loading operations…": "Загрузка операций…",
    "No operations found. Click Refresh.": "Операций не найдено. Нажмите «Обновить».",
    "Balance": "Баланс",
    "Refresh balance": "Обновить баланс",
    "Loading balance…": "Загрузка баланса…",
    "available": "доступно",
    "pending": "ожидает",
    "locked": "заблокировано",
    "pending confirmation": "ожидает подтверждения",
    "minimum": "минимум",
    "block(s) left": "блок(ов) осталось",
    "block(s) left until confirmation": "блок(ов) до подтверждения",
    "block(s) left until mining reward unlock": "блок(ов) до разблокировки награды за майнинг",
    "You can see the full history of your coins, transfers and confirmation statuses in Settings → Transaction history.":
        "Полную историю монет, переводов и статусов подтверждения можно посмотреть в Настройках → История транзакций.",
    "nearest unlock in": "ближайшая разблокировка через",
    "Locked mining rewards": "Заблокированные награды за майнинг",
    "Nearest unlock": "Ближайшая разблокировка",
    "My contact details": "Мои контактные данные",
    "share these so others can add you": "поделитесь ими, чтобы вас могли добавить",
    "Wallet address": "Адрес кошелька",
    "Encryption key (X25519)": "Ключ шифрования (X25519)",
    "Key not loaded yet.": "Ключ ещё не загружен.",
    "Copy address + key": "Копировать адрес и ключ",
    "Details not loaded yet - waiting for the wallet.": "Данные ещё не загружены — ждём кошелёк.",
    "Send coins": "Отправить монеты",
    "Confirm transfer": "Подтвердите перевод",
    "Confirm message": "Подтвердите сообщение",
    "Password required for this transfer": "Для этого перевода нужен пароль",
    "Password required for this message": "Для этого сообщения нужен пароль",
    "Enter the local wallet password to decrypt the signing key, sign this transaction and send it to the network.":
        "Введите локальный пароль кошелька, чтобы расшифровать ключ подписи, подписать эту транзакцию и отправить её в сеть.",
    "Enter the local wallet password to decrypt the signing key, sign this message and send it to the network.":
        "Введите локальный пароль кошелька, чтобы расшифровать ключ подписи, подписать это сообщение и отправить его в сеть.",
    "Confirm and send": "Подтвердить и отправить",
    "The password is used only on this device for this operation. It is not saved and is never sent to the P2P network.":
        "Пароль используется только на этом устройстве и только для этой операции. Он не сохраняется и никогда не отправляется в P2P-сеть.",
    "Transaction failed": "Транзакция не удалась",
    "Recipient address": "Адрес получателя",
    "64 hex characters": "64 шестнадцатеричных символа",
    "Amount (VRNK)": "Сумма (VRNK)",
    "Fee": "Комиссия",
    "Send": "Отправить",
    "Transfer queued - mine a block for it to confirm.":
        "Перевод в очереди — для подтверждения нужен новый блок.",
    "Transaction queued and waiting to be included in the blockchain. For details, check Settings → Transaction history.":
        "Транзакция поставлена в очередь и ждёт включения в блокчейн. Подробности — в Настройках → История транзакций.",
    "Find transaction by hash": "Найти транзакцию по хешу",
    "Find": "Найти",
    "Recent transactions": "Последние транзакции",
    "Reload list": "Обновить список",
    "Loading transactions…": "Загрузка транзакций…",
    "Reading wallet history from the local node.": "Читаем историю кошелька из локальной ноды.",
    "Could not load history": "Не удалось загрузить историю",
    "No data yet. Click Refresh.": "Данных пока нет. Нажмите «Обновить».",
    "Here you will see incoming, outgoing and mined blocks after the node returns history.":
        "Здесь появятся входящие и исходящие переводы и найденные блоки, когда нода вернёт историю.",
    "wallet history, transfers and solo mining rewards":
        "история кошелька, переводы и награды за соло-майнинг",
    "Shown": "Показано",
    "Start the node and unlock the wallet first.":
        "Сначала запустите ноду и разблокируйте кошелёк.",
    "Start the node first.": "Сначала запустите ноду.",
    "Invalid hash format. Expected 64 hex characters.":
        "Неверный формат хеша. Нужно 64 шестнадцатеричных символа.",
    "Failed to load transactions.": "Не удалось загрузить транзакции.",
    "Transaction not found.": "Транзакция не найдена.",
    "Transaction history isn't available in this build. Use “Find transaction by hash” on a block explorer instead.":
        "История транзакций недоступна в этой сборке. Воспользуйтесь «Найти транзакцию по хешу» в обозревателе блоков.",
    "Show 100 more": "Показать ещё 100",
    // Mining
    "Status": "Статус",
    "Stopped": "Остановлен",
    "Starting…": "Запуск…",
    "Stopping…": "Остановка…",
    "Mining is running.": "Майнинг запущен.",
    "Mining is not running.": "Майнинг не запущен.",
    "Solo mining is running.": "Соло-майнинг запущен.",
    "Pool mining is running.": "Пул-майнинг запущен.",
    "Starting solo mining…": "Запуск соло-майнинга…",
    "Connecting to the pool…": "Подключение к пулу…",
    "Mining mode": "Режим майнинга",
    "choose how this node should mine": "выберите, как эта нода будет майнить",
    "Solo mining": "Соло-майнинг",
    "Pool mining": "Пул-майнинг",
    "Your node mines blocks directly and keeps the full block reward.":
        "Ваша нода сама находит блоки и получает всю награду за блок.",
    "Your CPU works through a pool and receives smaller regular payouts.":
        "Ваш процессор работает через пул и получает меньшие, но регулярные выплаты.",
    "Solo mining guide": "Руководство по соло-майнингу",
    "Use solo mining only when the node is synced and connected to peers.":
        "Используйте соло-майнинг, только когда нода синхронизирована и подключена к пирам.",
    "Choose CPU threads, then press Start solo mining. The reward goes to this wallet address automatically.":
        "Выберите число потоков процессора и нажмите «Начать соло-майнинг». Награда автоматически поступит на адрес этого кошелька.",
    "Found blocks will appear as mining rewards after network confirmations.":
        "Найденные блоки появятся как награды за майнинг после подтверждений в сети.",
    "A solo block reward is 240 VRNK. It is locked by the network for 100 blocks and then becomes available in the wallet.":
        "Награда за соло-блок — 240 VRNK. Сеть блокирует её на 100 блоков, после чего она становится доступна в кошельке.",
    "Start solo mining": "Начать соло-майнинг",
    "Start pool mining": "Начать пул-майнинг",
    "Solo mining is less frequent but gives the full block reward when your node finds a block.":
        "Соло-майнинг приносит награду реже, зато целиком, когда ваша нода находит блок.",
    "If your node finds a solo block, the app will show a notification. You can also open Settings → History to see all wallet activity, including transactions and solo mining rewards.":
        "Если ваша нода найдёт соло-блок, приложение покажет уведомление. Всю активность кошелька, включая транзакции и награды за соло-майнинг, можно посмотреть в Настройках → История.",
    "Pool address": "Адрес пула",
    "host:port of the mining pool": "host:port пула для майнинга",
    "Payout address": "Адрес для выплат",
    "rewards are paid to this wallet": "награды выплачиваются на этот кошелёк",
    "Start mining": "Начать майнинг",
    "Stop": "Стоп",
    "Notes": "Заметки",
    "CPU threads": "Потоки процессора",
    "write the mining power manually, from 1 to 256 threads":
        "укажите мощность майнинга вручную, от 1 до 256 потоков",
    "Start with low mining power: 2-3 threads. Increase carefully and watch your PC load.":
        "Начните с небольшой мощности: 2–3 потока. Увеличивайте осторожно и следите за нагрузкой на компьютер.",
    "Mining loads your CPU heavily. Watch the temperature and lower the thread count if the machine struggles.":
        "Майнинг сильно нагружает процессор. Следите за температурой и уменьшите число потоков, если компьютер не справляется.",
    "Mining can load your CPU heavily. Start with 2-3 threads, then increase slowly and watch CPU temperature and system load.":
        "Майнинг может сильно нагружать процессор. Начните с 2–3 потоков, затем увеличивайте постепенно, следя за температурой процессора и нагрузкой на систему.",
    "Hashrate, shares and rewards are visible on the pool's website - the app only runs the worker.":
        "Хешрейт, шары и награды видны на сайте пула — приложение только запускает воркер.",
    "In pool mining, each block reward is shared between pool participants according to their contributed work. You receive the part you earned; per-block rewards and distribution details are shown on the pool website.":
        "При пул-майнинге каждая награда за блок делится между участниками пула пропорционально вложенной работе. Вы получаете заработанную часть; награды по блокам и подробности распределения показаны на сайте пула.",
    "Mining runs in the background: the wallet and chats stay fully usable while it works.":
        "Майнинг работает в фоне: кошельком и каналами можно полноценно пользоваться во время его работы.",
    "Mining runs in the background: the wallet and channels stay fully usable while it works.":
        "Майнинг работает в фоне: кошельком и каналами можно полноценно пользоваться во время его работы.",
    "Solo block found": "Найден соло-блок",
    "Your node found and broadcasted a block.": "Ваша нода нашла блок и разослала его в сеть.",
    "Block": "Блок",
    "Found at": "Найден",
    "Block hash": "Хеш блока",
    "Copy hash": "Копировать хеш",
    "Reward will appear after network confirmations.":
        "Награда появится после подтверждений в сети.",
    "Reward is locked by the network for 100 blocks and then becomes available in the wallet.":
        "Сеть блокирует награду на 100 блоков, после чего она становится доступна в кошельке.",
    "Blocks found this session:": "Блоков найдено за сеанс:",
    "Solo block found!": "Найден соло-блок!",
    "Block found and broadcasted. Reward will appear after network confirmations.":
        "Блок найден и разослан в сеть. Награда появится после подтверждений в сети.",
    "Show hashrate": "Показать хешрейт",
    "Worker hashrate": "Хешрейт воркера",
    "shown on pool website": "показан на сайте пула",
    "Pool worker is running. Exact hashrate, shares and rewards are shown on the pool website.":
        "Воркер пула работает. Точный хешрейт, шары и награды показаны на сайте пула.",
    "Hashrate": "Хешрейт",
    "Uptime": "Время работы",
    "Solo mining is not running.": "Соло-майнинг не запущен.",
    "Nearest mining reward unlock:": "Ближайшая разблокировка награды за майнинг:",
    "about": "около",
    "block(s)": "блок(ов)",
    "Total locked mining rewards:": "Всего заблокировано наград за майнинг:",
    [BLOCK_REWARD_TEXT]: 'Награда за блок — 240 VRNK. Правила эмиссии опубликованы на сайте Varnok ' +
        'и на GitHub: ' + SOURCE_REPO_URL + '.',
    [POOL_INFO_TEXT]: 'Если вы майните в пуле, проверяйте условия выплат на сайте пула. Если вы ' +
        'используете наш пул (' + DEFAULT_POOL + '), вся информация о выплатах доступна на ' +
        POOL_WEB_URL + '.',
    // Wallets, seed phrase, log-out and notices
    "Wallets on this device": "Кошельки на этом устройстве",
    "Set as main": "Сделать основным",
    "Switch": "Переключить",
    "Switching is instant - also available from the side menu.":
        "Переключение мгновенное — оно доступно и из бокового меню.",
    "Wallet limit reached (5 max). Remove one to add another.":
        "Достигнут лимит кошельков (не более 5). Удалите один, чтобы добавить другой.",
    "Seed phrase": "Сид-фраза",
    "Show seed phrase": "Показать сид-фразу",
    "Save your seed phrase": "Сохраните сид-фразу",
    "This is the only access to your wallet.": "Это единственный доступ к вашему кошельку.",
    "Write this seed phrase down now and keep it offline. If you lose it, access to this wallet and its coins will be lost permanently.":
        "Запишите эту сид-фразу сейчас и храните её офлайн. Если вы её потеряете, доступ к этому кошельку и его монетам будет утерян навсегда.",
    "Do not send this phrase to anyone. Do not store it in screenshots, chats, cloud notes, or public places.":
        "Никому не отправляйте эту фразу. Не храните её в скриншотах, чатах, облачных заметках или общедоступных местах.",
    "Copy seed phrase": "Копировать сид-фразу",
    "Seed phrase copied.": "Сид-фраза скопирована.",
    "Could not copy the seed phrase.": "Не удалось скопировать сид-фразу.",
    "I understand — copy": "Понимаю — копировать",
    "Check your clipboard before copying": "Проверьте буфер обмена перед копированием",
    "Make sure clipboard history, synchronization, or a clipboard manager will not keep the seed phrase permanently. Clear the clipboard after you finish using it.":
        "Убедитесь, что история буфера обмена, синхронизация или менеджер буфера обмена не сохранят сид-фразу навсегда. Очистите буфер обмена, когда закончите.",
    "I saved it": "Я сохранил(а)",
    "The seed phrase is the only way to restore your wallet and funds. Anyone who sees it controls your coins - never show it on stream or in screenshots.":
        "Сид-фраза — единственный способ восстановить кошелёк и средства. Тот, кто её увидит, управляет вашими монетами, — никогда не показывайте её на стримах или скриншотах.",
    "Log out": "Выйти",
    "Logging out deletes the wallet file of": "При выходе будет удалён файл кошелька",
    "from this device. Other wallets on this device are kept. Without the seed phrase, access to this wallet's funds is":
        "с этого устройства. Другие кошельки на этом устройстве сохранятся. Без сид-фразы доступ к средствам этого кошелька будет",
    "lost permanently": "утерян навсегда",
    "I saved my seed phrase": "Я сохранил(а) сид-фразу",
    "How to log out (manual)": "Как выйти (вручную)",
    "Log out and wipe wallet": "Выйти и стереть кошелёк",
    "Logging out…": "Выход…",
    "is now your main wallet.": "теперь ваш основной кошелёк.",
    "Node stopped. Start it again to reconnect.":
        "Нода остановлена. Запустите её снова, чтобы переподключиться.",
    "Could not read balance:": "Не удалось получить баланс:",
    "Switched to": "Переключено на",
    "You can connect up to": "Можно подключить до",
    "wallets on this device.": "кошельков на этом устройстве.",
    "Could not load": "Не удалось загрузить",
    "Left": "Осталось",
    "After processing, the message became empty. Add normal text.":
        "После обработки сообщение оказалось пустым. Добавьте обычный текст.",
    "Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get confirmations.":
        "Недостаточно средств для оплаты этой комиссии. Уменьшите комиссию или дождитесь подтверждений монет/наград.",
    "Not enough balance for this operation. Lower the amount or fee, or wait until coins/rewards get confirmations.":
        "Недостаточно средств для этой операции. Уменьшите сумму или комиссию либо дождитесь подтверждений монет/наград.",
    "Not enough confirmed balance to pay this fee. Lower the fee or wait until your coins/rewards get confirmations.":
        "Недостаточно подтверждённого баланса для оплаты этой комиссии. Уменьшите комиссию или дождитесь подтверждений ваших монет/наград.",
    "Not enough confirmed balance for this operation. Lower the amount or fee, or wait until your coins/rewards get confirmations.":
        "Недостаточно подтверждённого баланса для этой операции. Уменьшите сумму или комиссию либо дождитесь подтверждений ваших монет/наград.",
    "Fee must be zero or greater.": "Комиссия должна быть нулевой или больше.",
    "Message added to the queue and is waiting to be included in the blockchain. For details, check Settings → Operation history.":
        "Сообщение поставлено в очередь и ждёт включения в блокчейн. Подробности — в Настройках → История операций.",
    "Chat history cleared on this device.": "История чата очищена на этом устройстве.",
    "Chat deleted and removed from contacts (this device).":
        "Чат удалён и убран из контактов (на этом устройстве).",
    "blocked.": "заблокирован.",
    "Could not load operations:": "Не удалось загрузить операции:",
    "Could not read seed:": "Не удалось прочитать сид-фразу:",
    "removed. Start the node to create or restore a wallet.":
        "удалён. Запустите ноду, чтобы создать или восстановить кошелёк.",
    "removed from this device. Unlock": "удалён с этого устройства. Разблокируйте",
    "to continue.": "чтобы продолжить.",
    // Channel menus, channel information and common words
    "unmuted.": "— звук включён.",
    "muted.": "— звук выключен.",
    "Sound disabled for": "Звук отключён для",
    "Notification tone updated.": "Звук уведомлений изменён.",
    "Channel info": "О канале",
    "your channel": "ваш канал",
    "free channel": "свободный канал",
    "channel": "канал",
    "messages": "сообщений",
    "Unmute": "Включить звук",
    "Mute": "Без звука",
    "Message": "Сообщение",
    "Copy name": "Копировать имя",
    "Channel name copied.": "Имя канала скопировано.",
    "Copy channel link": "Копировать ссылку на канал",
    "Channel link copied.": "Ссылка на канал скопирована.",
    "Copy message link": "Копировать ссылку на сообщение",
    "Message link copied.": "Ссылка на сообщение скопирована.",
    "Channel": "Канал",
    "Owner wallet": "Кошелёк владельца",
    "Leave channel": "Покинуть канал",
    "Message the owner privately": "Написать владельцу лично",
    "UNMUTE": "ВКЛ. ЗВУК",
    "MUTE": "БЕЗ ЗВУКА",
    "ADD": "ДОБАВИТЬ",
    "INFO": "ИНФО",
    "Add": "Добавить",
    "Channel added": "Канал добавлен",
    "Delete channel": "Удалить канал",
    "Delete channel from your list?": "Удалить канал из вашего списка?",
    "The channel will remain in the blockchain. You are only removing it from your local list in this app.":
        "Канал останется в блокчейне. Вы лишь убираете его из локального списка в этом приложении.",
    "All messages stay on-chain and cannot be deleted or edited. You will still remain the owner of this channel.":
        "Все сообщения остаются в блокчейне, их нельзя удалить или изменить. Вы по-прежнему останетесь владельцем этого канала.",
    "You can add this channel back later using the Add channel/search function.":
        "Позже этот канал можно вернуть через добавление канала или поиск.",
    "Deleted from your list": "Удалён из вашего списка",
    "Open in new window": "Открыть в новом окне",
    "Opening in a new window isn’t available here.": "Открытие в новом окне здесь недоступно.",
    "Unpin": "Открепить",
    "Pin": "Закрепить",
    "Notifications on.": "Уведомления включены.",
    "Mute notifications": "Отключить уведомления",
    "Select tone": "Выбрать звук",
    "Disable sound": "Отключить звук",
    "Mute for…": "Без звука на…",
    "Mute forever": "Без звука навсегда",
    "Mark as read": "Отметить как прочитанное",
    "Mark as unread": "Отметить как непрочитанное",
    "Clear history": "Очистить историю",
    "Delete chat": "Удалить чат",
    "Set a duration greater than zero.": "Укажите длительность больше нуля.",
    "Muted for": "Без звука на",
    "Cancel": "Отмена",
    "Save": "Сохранить",
    "Saved": "Сохранено",
    "Open": "Открыть",
    "Create": "Создать",
    "Paste": "Вставить",
    "Select all": "Выделить всё",
    "Copied": "Скопировано",
    "Continue": "Продолжить",
    "Back": "Назад",
    "Close": "Закрыть",
    "and": "и",
    "of": "из",
    "optional": "необязательно",
    "Profile": "Профиль",
    "Channels": "Каналы",
    "You": "Вы",
    "You: ": "Вы: ",
    "no messages yet": "сообщений пока нет",
    "No messages yet": "Сообщений пока нет",
    "No channels yet": "Каналов пока нет",
    "No recent channels.": "Нет недавних каналов.",
    "RECENT CHANNELS": "НЕДАВНИЕ КАНАЛЫ",
    "Select a channel to start reading": "Выберите канал, чтобы начать чтение",
    "Back to channels": "Назад к каналам",
    "Search in channel": "Поиск в канале",
    "Channel color": "Цвет канала",
    "This channel": "Этот канал",
    "in this channel.": "в этом канале.",
    "Copy": "Копировать",
    "Copy address": "Копировать адрес",
    // Window buttons, onboarding and channel states
    "MAIN": "ОСН.",
    "Increase": "Увеличить",
    "Decrease": "Уменьшить",
    "Minimize": "Свернуть",
    "Maximize": "Развернуть",
    "Restore": "Восстановить",
    "Choose a wallet": "Выберите кошелёк",
    "Unlock one of your wallets, or add another":
        "Разблокируйте один из кошельков или добавьте другой",
    "Locked": "Заблокирован",
    "Create a new wallet": "Создать новый кошелёк",
    "Restore from seed phrase": "Восстановить из сид-фразы",
    "Wallet password": "Пароль кошелька",
    "Password": "Пароль",
    "Unlock": "Разблокировать",
    "Back to wallets": "Назад к кошелькам",
    "Step 1 of 2 - start the node": "Шаг 1 из 2 — запуск ноды",
    "The node connects you to the Varnok network": "Нода подключает вас к сети Varnok",
    "Path to varnok (the node)": "Путь к varnok (нода)",
    "P2P port": "P2P-порт",
    "Peer (optional)": "Пир (необязательно)",
    "host:port - leave empty to connect to the peers listed in peers.txt":
        "host:port — оставьте пустым, чтобы подключиться к пирам из peers.txt",
    "Start node": "Запустить ноду",
    "Launching node, binding port": "Запуск ноды, занимаем порт",
    "Add a wallet": "Добавить кошелёк",
    "Step 2 of 2 - set up the wallet": "Шаг 2 из 2 — настройка кошелька",
    "A wallet is your identity: it signs messages and holds coins":
        "Кошелёк — это ваша личность: он подписывает сообщения и хранит монеты",
    "Cancel - back to the app": "Отмена — назад в приложение",
    "Restore wallet": "Восстановить кошелёк",
    "12–24 words separated by spaces": "12–24 слова через пробел",
    "Wallet name": "Имя кошелька",
    "optional - defaults to": "необязательно — по умолчанию",
    "word word word …": "слово слово слово …",
    "Enter the password for": "Введите пароль для",
    "your wallet": "вашего кошелька",
    "Name and protect the wallet": "Назовите и защитите кошелёк",
    "Create a password": "Придумайте пароль",
    "This password only protects the local wallet file on this device. Access to your funds is given by the":
        "Этот пароль защищает только локальный файл кошелька на этом устройстве. Доступ к средствам даёт",
    "seed phrase": "сид-фраза",
    "- write it down on the next step.": "— запишите её на следующем шаге.",
    "At least 8 characters and one uppercase letter": "Не менее 8 символов и одна заглавная буква",
    "Repeat password": "Повторите пароль",
    "Same password again": "Тот же пароль ещё раз",
    "Save and continue": "Сохранить и продолжить",
    "Waiting for the node…": "Ожидание ноды…",
    "Decentralized social network on its own blockchain":
        "Децентрализованная социальная сеть на собственном блокчейне",
    "Forgot password?": "Забыли пароль?",
    "The password is not the key to your wallet. Your seed phrase is the key.":
        "Пароль — не ключ к вашему кошельку. Ключ — это ваша сид-фраза.",
    "You can log out of this wallet, restore it with the seed phrase, and create a new password.":
        "Можно выйти из этого кошелька, восстановить его по сид-фразе и задать новый пароль.",
    "If you forgot the seed phrase or no longer have access to it, you will lose access to the wallet forever.":
        "Если вы забыли сид-фразу или больше не имеете к ней доступа, вы навсегда потеряете доступ к кошельку.",
    "Log out of wallet": "Выйти из кошелька",
    "Confirm logout": "Подтвердите выход",
    "Logging out removes the encrypted wallet file from this device.":
        "При выходе зашифрованный файл кошелька будет удалён с этого устройства.",
    "If you do not have the seed phrase, you will permanently lose access to this wallet and its coins.":
        "Если у вас нет сид-фразы, вы навсегда потеряете доступ к этому кошельку и его монетам.",
    "The coins remain in the blockchain. The seed phrase is the only way to restore access and create a new password.":
        "Монеты остаются в блокчейне. Сид-фраза — единственный способ восстановить доступ и задать новый пароль.",
    "View channel info": "Сведения о канале",
    "View profile": "Открыть профиль",
    "Set Wallpaper": "Установить обои",
    "Search in chat": "Поиск в чате",
    "More": "Ещё",
    "Select a chat to start messaging": "Выберите чат, чтобы начать переписку",
    "Display name": "Отображаемое имя",
    "not set": "не задано",
    "X25519 encryption key": "Ключ шифрования X25519",
    "Edit name": "Изменить имя",
    "Delete contact": "Удалить контакт",
    "Block user": "Заблокировать пользователя",
    "Chat color": "Цвет чата",
    "Loading messages…": "Загрузка сообщений…",
    "Could not load messages": "Не удалось загрузить сообщения",
    "Opening channel…": "Открываем канал…",
    "free channel - claim it with a message": "свободный канал — займите его сообщением",
    "free channel - claim it": "свободный канал — займите его",
    "channel by": "канал пользователя",
    "No messages here yet - the first message claims this channel.":
        "Здесь пока нет сообщений — первое сообщение закрепит канал за автором.",
    "No messages in this channel yet.": "В этом канале пока нет сообщений.",
    "No messages yet - say hello.": "Сообщений пока нет — поздоровайтесь.",
    // Messages, fees, channel creation, contacts, log-out help, seed dialog, search, blocked wallets and key lookup
    "Incoming": "Входящие",
    "Messages from unknown senders": "Сообщения от неизвестных отправителей",
    "messages from unknown senders - add or block":
        "сообщения от неизвестных отправителей — добавьте или заблокируйте",
    "No incoming messages": "Входящих сообщений нет",
    "Messages from wallets that are not in your address book will appear here.":
        "Здесь появятся сообщения от кошельков, которых нет в вашей адресной книге.",
    "Add to contacts": "Добавить в контакты",
    "This contact has no valid encryption key.":
        "У этого контакта нет действительного ключа шифрования.",
    "Add the key in Chat info": "Добавьте ключ в «О чате»,",
    "before you can write.": "прежде чем писать.",
    "Queued - waiting for the next block": "В очереди — ждём следующий блок",
    "Network fee": "Комиссия сети",
    "Message sent": "Сообщение отправлено",
    "Message added to the queue": "Сообщение поставлено в очередь",
    "Wait until the message is included in a block. Only then it will remain in the blockchain permanently. For stronger finality, wait for block confirmations.":
        "Дождитесь, пока сообщение попадёт в блок. Только тогда оно навсегда останется в блокчейне. Для большей надёжности дождитесь подтверждений блока.",
    "Node response": "Ответ ноды",
    "Until the next block, the message is still pending and can be checked in wallet history/mempool.":
        "До следующего блока сообщение остаётся в ожидании; его можно проверить в истории кошелька или мемпуле.",
    "OK": "ОК",
    "VRNK per message · 0 = no fee": "VRNK за сообщение · 0 = без комиссии",
    "VRNK per message · 0 = no fee when the network is idle":
        "VRNK за сообщение · 0 = без комиссии, когда сеть свободна",
    "Message fee": "Комиссия за сообщение",
    "Network fee is selected before sending": "Комиссия сети выбирается перед отправкой",
    "Send message": "Отправить сообщение",
    "Sign and send": "Подписать и отправить",
    "Enter the wallet password": "Введите пароль кошелька",
    "The password is used locally to decrypt the signing key for this message. It is not saved or sent to the P2P network.":
        "Пароль используется локально, чтобы расшифровать ключ подписи для этого сообщения. Он не сохраняется и не отправляется в P2P-сеть.",
    "Choose message fee": "Выберите комиссию за сообщение",
    "Set the network fee for this message. You can use 0 when the network is idle, or add a fee to give miners an incentive to include it faster.":
        "Задайте комиссию сети для этого сообщения. Можно указать 0, когда сеть свободна, или добавить комиссию, чтобы майнеры включили сообщение быстрее.",
    "Message size": "Размер сообщения",
    "Transaction size": "Размер транзакции",
    "The node rejected the message. Check the notification and try again.":
        "Нода отклонила сообщение. Проверьте уведомление и попробуйте снова.",
    "The node rejected the message. Check pending operations and try again.":
        "Нода отклонила сообщение. Проверьте ожидающие операции и попробуйте снова.",
    "A previous message or transfer is still waiting to be included in a block. Wait for the next block, then send again.":
        "Предыдущее сообщение или перевод ещё ждёт включения в блок. Дождитесь следующего блока и отправьте снова.",
    "Message sending failed": "Не удалось отправить сообщение",
    "Blockchain confirmation": "Подтверждение в блокчейне",
    "After sending, wait until the message is included in a block. Only then it becomes permanent on-chain. For stronger finality, wait for block confirmations.":
        "После отправки дождитесь, пока сообщение попадёт в блок. Только тогда оно станет постоянной частью блокчейна. Для большей надёжности дождитесь подтверждений блока.",
    "Invalid fee amount": "Неверная сумма комиссии",
    "Type a message": "Введите сообщение",
    " - over the limit, sending blocked": " - превышен лимит, отправка заблокирована",
    "Channel names use a–z and 0–9 only, up to 32 characters.":
        "Имена каналов — только a–z и 0–9, до 32 символов.",
    "Channel names use": "В именах каналов допустимы",
    "up to 32 characters. “Joining” just adds the channel to your list - nothing is registered on the blockchain. A free name belongs to whoever posts the first message in it.":
        "до 32 символов. «Добавление» лишь вносит канал в ваш список — в блокчейне ничего не регистрируется. Свободное имя принадлежит тому, кто первым напишет в нём сообщение.",
    "Channel name": "Имя канала",
    "e.g. mining-tips": "например, mining-tips",
    "Create chat": "Создать чат",
    "Ask the other person for their": "Попросите собеседника сообщить",
    "wallet address": "адрес кошелька",
    "- both are shown in their “Chat info” window.": "— оба показаны в его окне «О чате».",
    "Contact name": "Имя контакта",
    "X25519 key": "Ключ X25519",
    "Unlock & switch": "Разблокировать и переключить",
    "Switch wallet": "Сменить кошелёк",
    "Enter the local password for this wallet to unlock and switch to it.":
        "Введите локальный пароль этого кошелька, чтобы разблокировать его и переключиться.",
    "This is your channel - you can post here.": "Это ваш канал — здесь можно публиковать.",
    "Free channel - the first message claims it.":
        "Свободный канал — первое сообщение закрепит его за автором.",
    "Read-only - this channel belongs to another wallet.":
        "Только чтение — этот канал принадлежит другому кошельку.",
    "Determining access rights…": "Определяем права доступа…",
    "messages loaded": "сообщений загружено",
    "Owner": "Владелец",
    "Messages live on the blockchain: history cannot be silently edited or deleted - every post is signed and timestamped by a block.":
        "Сообщения хранятся в блокчейне: историю нельзя незаметно изменить или удалить — каждая публикация подписана и получает отметку времени блока.",
    "Chat info": "О чате",
    "No key on file for this contact.": "Для этого контакта нет сохранённого ключа.",
    "Connected": "Подключено",
    "Open wallet": "Открыть кошелёк",
    "Wallet settings": "Настройки кошелька",
    "Add another wallet": "Добавить ещё кошелёк",
    "How to log out of the wallet": "Как выйти из кошелька",
    "Save the seed phrase": "Сохраните сид-фразу",
    "Stop the node": "Остановите ноду",
    "Delete the wallet file": "Удалите файл кошелька",
    "Optionally clear chain data": "При желании очистите данные блокчейна",
    "Verify": "Проверьте",
    "Settings → Security → Show seed phrase. Write all words down on paper, in order.":
        "Настройки → Безопасность → Показать сид-фразу. Запишите все слова на бумаге по порядку.",
    "Settings → Node → Stop node, or close the app completely.":
        "Настройки → Нода → Остановить ноду, или полностью закройте приложение.",
    "Remove": "Удалите",
    "from the Varnok data folder next to": "из папки данных Varnok рядом с",
    "Deleting the": "Удаление папки",
    "folder removes the local copy of the blockchain - it will re-sync on next start.":
        "стирает локальную копию блокчейна — при следующем запуске она синхронизируется заново.",
    "Restart the app: it should offer to create or restore a wallet.":
        "Перезапустите приложение: оно должно предложить создать или восстановить кошелёк.",
    "Show seed phrase?": "Показать сид-фразу?",
    "Show it": "Показать",
    "Decrypt and show": "Расшифровать и показать",
    "The wallet is decrypted only for this request. The password is not saved or sent to the P2P network.":
        "Кошелёк расшифровывается только для этого запроса. Пароль не сохраняется и не отправляется в P2P-сеть.",
    "The seed phrase will be displayed in plain text on screen. Make sure nobody is watching, no screen sharing is active, and no screenshots are being taken.":
        "Сид-фраза будет показана на экране открытым текстом. Убедитесь, что никто не смотрит, демонстрация экрана выключена и скриншоты не делаются.",
    "Write the words down on paper, in this order. Don't store them in screenshots or cloud notes.":
        "Запишите слова на бумаге в этом порядке. Не храните их в скриншотах или облачных заметках.",
    "No chats or contacts match": "Нет подходящих чатов и контактов",
    "No channels match": "Нет подходящих каналов",
    "SUBSCRIBED CHANNELS": "ПОДПИСКИ НА КАНАЛЫ",
    "You have no channels yet.": "У вас пока нет каналов.",
    "FREQUENT CONTACTS": "ЧАСТЫЕ КОНТАКТЫ",
    "Collapse": "Свернуть",
    "Show more": "Показать ещё",
    "RECENT": "НЕДАВНИЕ",
    "Clear": "Очистить",
    "No recent chats.": "Нет недавних чатов.",
    "This chat": "Этот чат",
    "This Chat": "Этот чат",
    "SEARCH MESSAGES IN": "ПОИСК СООБЩЕНИЙ В",
    "Close search": "Закрыть поиск",
    "Search for messages": "Поиск сообщений",
    "No messages match": "Нет подходящих сообщений",
    "in this chat.": "в этом чате.",
    "messages found": "сообщений найдено",
    "your keys, your feed.": "ваши ключи — ваша лента.",
    "Blocked wallets": "Заблокированные кошельки",
    "No blocked wallets.": "Заблокированных кошельков нет.",
    "Unblock": "Разблокировать",
    "built from chain data, not the local address book":
        "по данным блокчейна, а не локальной адресной книги",
    "Scanning chain history…": "Сканируем историю блокчейна…",
    "msgs": "сообщ.",
    "Find wallet by encryption key": "Найти кошелёк по ключу шифрования",
    "Looks up which wallet address used a given X25519 key, scanning on-chain message history.":
        "Ищет, какой адрес кошелька использовал данный ключ X25519, просматривая историю сообщений в блокчейне.",
    "X25519 key - 64 hex characters": "Ключ X25519 — 64 шестнадцатеричных символа",
    "fee": "комиссия",
    "block": "блок",
    // Splash texts and operation history labels
    "Starting Varnok…": "Запуск Varnok…",
    "Unlocking wallet…": "Разблокировка кошелька…",
    "Restoring wallet…": "Восстановление кошелька…",
    "Creating wallet…": "Создание кошелька…",
    "Switching wallet…": "Переключение кошелька…",
    "Mining reward": "Награда за майнинг",
    "Channel message": "Сообщение в канале",
    "Sent": "Отправлено",
    "Received": "Получено",
    "Operation": "Операция",
    "type: coinbase (mining reward)": "тип: coinbase (награда за майнинг)",
    "type: channel message": "тип: сообщение в канале",
    "type: transfer (outgoing)": "тип: перевод (исходящий)",
    "type: transfer (incoming)": "тип: перевод (входящий)",
    "block:": "блок:",
    "status: in mempool (received at height": "статус: в мемпуле (получено на высоте",
    "confirmations:": "подтверждений:",
    "amount:": "сумма:",
    "reward:": "награда:",
    "fees:": "комиссии:",
    "fee:": "комиссия:",
    "channel:": "канал:",
    "from:": "от:",
    "to:": "кому:",
    "text:": "текст:",
    "time:": "время:",
    // Node mode screens
    "Choose Varnok node mode": "Выберите режим ноды Varnok",
    "You can change this later in Settings, so you can experiment.":
        "Это можно изменить позже в настройках, так что можно экспериментировать.",
    "Advanced node": "Advanced-нода",
    "Lite wallet node": "Lite-нода кошелька",
    "Recommended for most users": "Рекомендуется большинству пользователей",
    "For miners and network supporters": "Для майнеров и тех, кто поддерживает сеть",
    "Simple mode for comfortable everyday use: wallet, coins, channels and messages. No open P2P port, no UPnP, no inbound connections and no mining. The app only makes outgoing connections to sync with the network.":
        "Простой режим для удобной повседневной работы: кошелёк, монеты, каналы и сообщения. Без открытого P2P-порта, без UPnP, без входящих подключений и без майнинга. Приложение только устанавливает исходящие подключения для синхронизации с сетью.",
    "Full Varnok node: wallet, coins, channels, messages, mining, open P2P port, UPnP/port forwarding, peer sharing and full network participation.":
        "Полная нода Varnok: кошелёк, монеты, каналы, сообщения, майнинг, открытый P2P-порт, UPnP/проброс порта, обмен пирами и полноценное участие в сети.",
    "Wallet and coins": "Кошелёк и монеты",
    "Read and write channels": "Чтение и запись в каналы",
    "No open port": "Без открытого порта",
    "Mining access": "Доступ к майнингу",
    "Open P2P port": "Открытый P2P-порт",
    "Full network participation": "Полноценное участие в сети",
    "Start Varnok": "Запуск Varnok",
    "The node connects your wallet and channels to the Varnok network":
        "Нода подключает ваш кошелёк и каналы к сети Varnok",
    "Full node with mining, open P2P port and full network participation.":
        "Полная нода с майнингом, открытым P2P-портом и полноценным участием в сети.",
    "Lite mode: wallet, coins, channels and messages with outgoing connections only.":
        "Lite-режим: кошелёк, монеты, каналы и сообщения только с исходящими подключениями.",
    "Change": "Изменить",
    "Advanced mode opens this port and may use UPnP/port forwarding so other nodes can connect to you.":
        "Advanced-режим открывает этот порт и может использовать UPnP/проброс порта, чтобы другие ноды могли подключаться к вам.",
    "Lite mode does not open a P2P port and does not use UPnP. It starts directly with outgoing connections only.":
        "Lite-режим не открывает P2P-порт и не использует UPnP. Нода сразу запускается только с исходящими подключениями.",
    "Start Lite wallet node": "Запустить Lite-ноду кошелька",
    "Starting Lite wallet node…": "Запуск Lite-ноды кошелька…",
    "Start Advanced node": "Запустить Advanced-ноду",
    "Launching Lite node without opening a P2P port…": "Запуск Lite-ноды без открытия P2P-порта…",
    "Node mode": "Режим ноды",
    "Block height help": "Справка о высоте блоков",
    "Watch the block height: it should match the current height on the website, on other nodes, and in explorers. New blocks contain new messages and transactions, so keeping the height up to date is important. If the height does not grow, does not match, or does not update for 3–5 minutes, check your Internet connection and make sure peers.txt, peersnc.txt and peerstrue.bin are present in the application folder. You can also try closing the app, deleting the varnok_db folder, and starting the app again. The node will rebuild and sync the database from the network.":
        "Следите за высотой блоков: она должна совпадать с текущей высотой на сайте, на других нодах и в обозревателях. Новые блоки содержат новые сообщения и транзакции, поэтому важно, чтобы высота была актуальной. Если высота не растёт, не совпадает или не обновляется 3–5 минут, проверьте подключение к интернету и убедитесь, что в папке приложения есть peers.txt, peersnc.txt и peerstrue.bin. Можно также закрыть приложение, удалить папку varnok_db и запустить приложение снова. Нода заново построит и синхронизирует базу данных из сети.",
    "Wallet, coins, channels and messages. No open P2P port, no UPnP, no inbound connections and no mining. The node uses outgoing connections only.":
        "Кошелёк, монеты, каналы и сообщения. Без открытого P2P-порта, без UPnP, без входящих подключений и без майнинга. Нода использует только исходящие подключения.",
    "Full Varnok node with mining, open P2P port, UPnP/port forwarding, peer sharing and full network participation.":
        "Полная нода Varnok с майнингом, открытым P2P-портом, UPnP/пробросом порта, обменом пирами и полноценным участием в сети.",
    "Changing the node mode restarts the node. After restart, unlock your wallet again to continue.":
        "Смена режима ноды перезапускает ноду. После перезапуска снова разблокируйте кошелёк, чтобы продолжить.",
    "Advanced mode opens a P2P port and can share your node with the network.":
        "Advanced-режим открывает P2P-порт и может делиться вашей нодой с сетью.",
    "Lite mode does not open a P2P port. It keeps the app simple and connects only outward to sync blocks, wallet and channels.":
        "Lite-режим не открывает P2P-порт. Приложение остаётся простым и подключается только наружу, чтобы синхронизировать блоки, кошелёк и каналы.",
    "Node mode is already selected.": "Этот режим ноды уже выбран.",
    "Node mode changed. Start the node again to apply it.":
        "Режим ноды изменён. Запустите ноду снова, чтобы применить его.",
    "Node mode changed. Starting Lite wallet node…":
        "Режим ноды изменён. Запуск Lite-ноды кошелька…",
    "Mining is available only in Advanced node mode.":
        "Майнинг доступен только в режиме Advanced-ноды.",
    "Lite wallet node is made for comfortable everyday use: wallet, coins, channels and messages without open ports and without mining. To try mining, open Settings → Node and switch to Advanced node.":
        "Lite-нода кошелька создана для удобной повседневной работы: кошелёк, монеты, каналы и сообщения без открытых портов и без майнинга. Чтобы попробовать майнинг, откройте Настройки → Нода и переключитесь на Advanced-ноду.",
    "Mining is available only in Advanced node mode. Open Settings → Node and switch to Advanced node if you want to try mining.":
        "Майнинг доступен только в режиме Advanced-ноды. Откройте Настройки → Нода и переключитесь на Advanced-ноду, если хотите попробовать майнинг.",
    "Open Settings": "Открыть настройки",
    "Official GUI uses one wallet only.": "Официальный GUI использует только один кошелёк.",
    "Unlock wallet": "Разблокировать кошелёк",
    "Unlock the official Varnok wallet on this device":
        "Разблокируйте официальный кошелёк Varnok на этом устройстве",
    "from this device. Without the seed phrase, access to this wallet's funds is":
        "с этого устройства. Без сид-фразы доступ к средствам этого кошелька будет",
    // Validation and error messages
    "Wrong password. Try again.": "Неверный пароль. Попробуйте снова.",
    "Wrong wallet password. Try again.": "Неверный пароль кошелька. Попробуйте снова.",
    "Seed phrase must be 12–24 words.": "Сид-фраза должна содержать 12–24 слова.",
    "Unexpected node response.": "Неожиданный ответ ноды.",
    "Enter the password.": "Введите пароль.",
    "Use at least 8 characters and one uppercase letter.":
        "Используйте не менее 8 символов и одну заглавную букву.",
    "Passwords do not match.": "Пароли не совпадают.",
    "The node did not accept the password.": "Нода не приняла пароль.",
    "Enter the wallet password.": "Введите пароль кошелька.",
    "This wallet has no saved file on this device.":
        "Для этого кошелька на устройстве нет сохранённого файла.",
    "This wallet needs onboarding first.": "Сначала этот кошелёк нужно настроить.",
    "Wallet address must be exactly 64 hex characters.":
        "Адрес кошелька должен состоять ровно из 64 шестнадцатеричных символов.",
    "X25519 key must be exactly 64 hex characters.":
        "Ключ X25519 должен состоять ровно из 64 шестнадцатеричных символов.",
    "A chat with this address already exists.": "Чат с этим адресом уже существует.",
    "Key must be exactly 64 hex characters.":
        "Ключ должен состоять ровно из 64 шестнадцатеричных символов.",
    "Private messages are disabled in this Varnok build.":
        "Личные сообщения отключены в этой сборке Varnok.",
    "Recipient address must be 64 hex characters.":
        "Адрес получателя должен состоять из 64 шестнадцатеричных символов.",
    "Enter an amount greater than zero.": "Введите сумму больше нуля.",
    "Transaction lookup is not available in this build.":
        "Поиск транзакций недоступен в этой сборке.",
    "X25519 key lookup is disabled in this Varnok build.":
        "Поиск по ключу X25519 отключён в этой сборке Varnok.",
    // Saving, channel themes, transaction lookup and channel creation
    "Could not save settings:": "Не удалось сохранить настройки:",
    "No Theme": "Без темы",
    "0x… or bare 64-hex hash": "0x… или хеш из 64 hex-символов",
    "up to 32 characters. Creating a channel adds it to your list. A free name belongs to whoever posts the first message in it.":
        "до 32 символов. Создание канала добавляет его в ваш список. Свободное имя принадлежит тому, кто первым опубликует в нём сообщение.",
    // Node errors, the reattached page and the seed backup
    "ACTIVE":
        "АКТИВЕН",
    "exit code":
        "код выхода",
    "Invalid seed phrase. Check the words and try again.":
        "Неверная сид-фраза. Проверьте слова и попробуйте снова.",
    "The password was not accepted. Try again.":
        "Пароль не принят. Попробуйте снова.",
    "The disk is full: the wallet file could not be written. Free some disk space, then try again.":
        "Диск заполнен: файл кошелька не удалось записать. Освободите место на диске и попробуйте снова.",
    "The wallet file could not be written.":
        "Файл кошелька не удалось записать.",
    "The node stopped during start-up.":
        "Нода остановилась во время запуска.",
    "The node is not running. Start it again.":
        "Нода не запущена. Запустите её снова.",
    "Enter a port number from 1 to 65535.":
        "Введите номер порта от 1 до 65535.",
    "Reconnecting to the node…":
        "Подключение к работающей ноде…",
    "Finish your seed phrase backup":
        "Завершите резервную копию сид-фразы",
    "The backup of your new wallet's seed phrase was not confirmed. Enter the wallet password to show the phrase again.":
        "Резервная копия сид-фразы нового кошелька не подтверждена. Введите пароль кошелька, чтобы снова показать фразу.",
    "Close without saving the seed phrase?":
        "Закрыть, не сохранив сид-фразу?",
    "The backup stays unconfirmed: the phrase will be offered again. You can also show it in Settings → Security.":
        "Резервная копия останется неподтверждённой: фраза будет предложена снова. Её также можно показать в Настройках → Безопасность.",
    "Close anyway":
        "Всё равно закрыть",
    "Back to the phrase":
        "Вернуться к фразе",
    "Mining stop command sent.":
        "Команда остановки майнинга отправлена.",
    "Mining is not running now.":
        "Майнинг сейчас не запущен.",
    "Mining is already running.":
        "Майнинг уже запущен.",
    "Mining is disabled in Lite wallet node mode.":
        "Майнинг недоступен в режиме Lite-ноды кошелька.",
    "Pool mining is disabled in Lite wallet node mode.":
        "Пул-майнинг недоступен в режиме Lite-ноды кошелька.",
    "Too many mining threads for this computer. At most:":
        "Слишком много потоков майнинга для этого компьютера. Не более:",
});
