// The node's console as the desktop application reads it: the menu items and their numbers,
// the menu lines it looks for, the field prompts it strips from replies, the machine lines
// ("@@KIND@@ key=value ...") and wallet markers, the seed box, the failure prefixes of the
// wallet dialogue and the miners' own lines. The node prints these texts from here and the
// desktop matches them from here, so a text changed on one side changes on both.
//
//   write_node_lines(s, {menu_choice(MenuItem::Balance)});          // the desktop
//   case MenuItem::Balance: item_balance(c, chain, node.address);    // the node
//
// Only constants: no node type, so the desktop depends on nothing else of the node for them.
#pragma once

#include <string>
#include <string_view>

namespace varnok::console_text {

// --- the menu ---
enum class MenuItem : int {
    Exit = 0,
    SoloMining = 1,
    Balance = 2,
    Status = 3,
    BlockHeaders = 4,
    WriteChannel = 5,
    ReadChannel = 6,
    SendCoins = 7,
    SendPrivateMessage = 8,
    ReadPrivateMessages = 9,
    ShowBlocks = 10,
    ConnectedNodes = 11,
    ViewTransactions = 12,
    BalancesTop = 13,
    LockAndExit = 14,
    PoolMining = 15,
    Payouts = 16,
    ExportSent = 17,
    ExportBlocks = 18,
    WalletOperations = 19,
    MyChannels = 20,
    KeyLookup = 21,
    ShowSeed = 22,
    SentKeys = 23,
    StopMining = 24,
    SoloHashrate = 30,
    PeerLists = 31,
    ChangeMode = 34,
};

// The answer line that selects the item.
inline std::string menu_choice(MenuItem item) {
    return std::to_string(static_cast<int>(item));
}

// The menu's first line (after a blank one); its item lines follow, then the "> " prompt.
inline constexpr std::string_view MENU_HEADER = "=== VARNOK ===";
// Item 15's line while a miner runs.
inline constexpr std::string_view MENU_POOL_RUNNING = "15) Pool mining is already running";

// Sub-choices: item 12 (transactions by address, by hash), item 19 (pending, confirming,
// confirmed), and the word item 22 asks for before it shows the seed phrase.
inline constexpr std::string_view TX_VIEW_BY_ADDRESS = "1";
inline constexpr std::string_view TX_VIEW_BY_HASH = "2";
inline constexpr std::string_view WALLET_OPS_PENDING = "1";
inline constexpr std::string_view WALLET_OPS_CONFIRMING = "2";
inline constexpr std::string_view WALLET_OPS_CONFIRMED = "3";
inline constexpr std::string_view SEED_SHOW_WORD = "SHOW";

// --- field prompts (printed without a line end, the answer follows) ---
inline constexpr std::string_view CHANNEL_NAME_PROMPT = "Channel name [a-z0-9, up to 32]: ";
inline constexpr std::string_view MESSAGE_TEXT_PROMPT = "Message text: ";
inline constexpr std::string_view CHANNEL_FEE_PROMPT = "Fee (in VRNK, min 0): ";
inline constexpr std::string_view RECIPIENT_PROMPT = "Recipient address (64 hex): ";
inline constexpr std::string_view AMOUNT_PROMPT = "Amount (in VRNK): ";
inline constexpr std::string_view FEE_PROMPT = "Fee (in VRNK): ";
inline constexpr std::string_view PASSWORD_PROMPT = "Wallet password: ";
// The read-channel item's two questions.
inline constexpr std::string_view READ_CHANNEL_NAME_PROMPT = "Channel name: ";
inline constexpr std::string_view READ_CHANNEL_COUNT_PROMPT = "How many to show? [20]: ";
// Prompts printed as "<label> [<default>]: ".
inline constexpr std::string_view THREADS_LABEL = "How many mining threads to use?";
inline constexpr std::string_view POOL_ADDRESS_LABEL = "Pool address (host:port)";
inline constexpr std::string_view LOGIN_LABEL = "Login (account, hex64)";

// A prompt without its trailing blank, as it stands at the end of a trimmed line.
constexpr std::string_view prompt_word(std::string_view prompt) {
    return prompt.ends_with(' ') ? prompt.substr(0, prompt.size() - 1) : prompt;
}

// The line that comes before the wallet password question of an item.
inline constexpr std::string_view PASSWORD_REQUEST = "Password confirmation is required";

// --- machine lines ---
inline constexpr std::string_view MACHINE_MARK = "@@";
// The kind between the marks of a marker line.
constexpr std::string_view kind_of(std::string_view marker) {
    return marker.substr(MACHINE_MARK.size(), marker.size() - 2 * MACHINE_MARK.size());
}

// Wallet questions, each announced by its marker line (written on a terminal too).
inline constexpr std::string_view MARKER_CHOICE = "@@PROMPT_WALLET_CHOICE@@";
inline constexpr std::string_view MARKER_MNEMONIC = "@@PROMPT_WALLET_MNEMONIC@@";
inline constexpr std::string_view MARKER_PASSWORD_CREATE = "@@PROMPT_WALLET_PASSWORD_CREATE@@";
inline constexpr std::string_view MARKER_PASSWORD_UNLOCK = "@@PROMPT_WALLET_PASSWORD_UNLOCK@@";
inline constexpr std::string_view KIND_WALLET_CHOICE = kind_of(MARKER_CHOICE);
inline constexpr std::string_view KIND_WALLET_MNEMONIC = kind_of(MARKER_MNEMONIC);
inline constexpr std::string_view KIND_WALLET_PASSWORD_CREATE = kind_of(MARKER_PASSWORD_CREATE);
inline constexpr std::string_view KIND_WALLET_PASSWORD_UNLOCK = kind_of(MARKER_PASSWORD_UNLOCK);

// The sealed seed phrase: "@@SEED_BOX@@ nonce_hex=... ciphertext_hex=...".
inline constexpr std::string_view MARKER_SEED_BOX = "@@SEED_BOX@@";
inline constexpr std::string_view KIND_SEED_BOX = kind_of(MARKER_SEED_BOX);
inline constexpr std::string_view SEED_BOX_NONCE = "nonce_hex";
inline constexpr std::string_view SEED_BOX_CIPHERTEXT = "ciphertext_hex";
// Associated data of the seed box.
inline constexpr std::string_view SEED_BOX_LABEL = "varnok-desktop-seed-v1";
// The heading over a seed phrase shown in clear (on the console device).
inline constexpr std::string_view SEED_PHRASE_HEADING = "=== YOUR SEED PHRASE ===";

// Kinds written only when standard output is no terminal.
inline constexpr std::string_view KIND_STATUS = "STATUS";
inline constexpr std::string_view KIND_WALLET_ADDR = "WALLET_ADDR";
inline constexpr std::string_view KIND_CHANNEL_BEGIN = "CHANNEL_BEGIN";
inline constexpr std::string_view KIND_CHANNEL_ROW = "CHANNEL_ROW";
inline constexpr std::string_view KIND_CHANNEL_END = "CHANNEL_END";
inline constexpr std::string_view KIND_MY_CHANNELS_BEGIN = "MY_CHANNELS_BEGIN";
inline constexpr std::string_view KIND_MY_CHANNEL_ROW = "MY_CHANNEL_ROW";
inline constexpr std::string_view KIND_MY_CHANNELS_END = "MY_CHANNELS_END";
inline constexpr std::string_view KIND_SEND_PM_ERR = "SEND_PM_ERR";
inline constexpr std::string_view KIND_SOLO_HASHRATE = "SOLO_HASHRATE";
// Read by the desktop application; this node writes none.
inline constexpr std::string_view KIND_STARTUP_ERROR = "STARTUP_ERROR";

// Field names of the machine lines (character arrays, so that a field list and a lookup both
// take them).
inline constexpr char FIELD_ADDR[] = "addr";
inline constexpr char FIELD_CODE[] = "code";
inline constexpr char FIELD_MSG_HEX[] = "msg_hex";
inline constexpr char FIELD_TIP[] = "tip";
inline constexpr char FIELD_H[] = "h";
inline constexpr char FIELD_FROM[] = "from";
inline constexpr char FIELD_TIME_HEX[] = "time_hex";
inline constexpr char FIELD_TEXT_HEX[] = "text_hex";
inline constexpr char FIELD_NAME_HEX[] = "name_hex";
inline constexpr char FIELD_ACTIVITY_HEX[] = "activity_hex";
inline constexpr char FIELD_LAST_TEXT_HEX[] = "last_text_hex";
inline constexpr char FIELD_STATUS[] = "status";
inline constexpr char FIELD_HPS[] = "hps";
inline constexpr char FIELD_THREADS[] = "threads";
inline constexpr char FIELD_UPTIME[] = "uptime";
inline constexpr char FIELD_LOCAL_HEIGHT[] = "local_height";
inline constexpr char FIELD_NETWORK_HEIGHT[] = "network_height";
inline constexpr char FIELD_BLOCKS_LEFT[] = "blocks_left";
inline constexpr char FIELD_SYNCED[] = "synced";
inline constexpr char FIELD_PEER_TIPS[] = "peer_tips";
inline constexpr char FIELD_BEST_PEER[] = "best_peer";
inline constexpr char FIELD_HASH[] = "hash";

// --- failures of the wallet dialogue: "<prefix><reason>" ---
inline constexpr std::string_view WALLET_SAVE_FAILED = "Failed to save wallet.json: ";
inline constexpr std::string_view WALLET_ENCRYPT_FAILED = "Failed to encrypt wallet.json: ";

// --- the miners' own lines, printed whenever they happen ---
inline constexpr std::string_view SOLO_MINING_STOPPED = "\u23F9\uFE0F Solo mining stopped.";
inline constexpr std::string_view POOL_MINING_STOPPED = "\u23F9\uFE0F  Pool mining stopped.";
// "Found block #<height>: <hash>".
inline constexpr std::string_view FOUND_BLOCK_PREFIX = "Found block #";
// "Locally rejected: <reason>. Rebuilding candidate...".
inline constexpr std::string_view LOCALLY_REJECTED_PREFIX = "Locally rejected: ";

}  // namespace varnok::console_text
