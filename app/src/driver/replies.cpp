// Classification of the node's replies to sends, posts, mining and the seed request.
#include "driver/replies.h"

#include <array>

#include "console_protocol.h"
#include "driver/text.h"

namespace varnok::app {

namespace {

using namespace console_text;

// The node's field prompts (and their Russian forms), matched without the trailing blank or
// bracketed default.
constexpr std::array<std::string_view, 19> FIELD_PROMPTS = {
    prompt_word(CHANNEL_NAME_PROMPT),
    "Имя канала [a-z0-9, до 32]:",
    prompt_word(MESSAGE_TEXT_PROMPT),
    "Текст сообщения:",
    prompt_word(CHANNEL_FEE_PROMPT),
    "Комиссия (в VRNK, min 0):",
    prompt_word(RECIPIENT_PROMPT),
    "Получатель (64 hex):",
    prompt_word(AMOUNT_PROMPT),
    "Сумма (в VRNK):",
    prompt_word(FEE_PROMPT),
    "Комиссия (в VRNK):",
    prompt_word(PASSWORD_PROMPT),
    THREADS_LABEL,
    "Сколько потоков майнинга использовать?",
    POOL_ADDRESS_LABEL,
    "Адрес пула",
    LOGIN_LABEL,
    "Логин",
};

// The read-channel item asks its two questions and then prints its first machine line
// without a line end in between.
constexpr std::array<std::string_view, 2> READ_CHANNEL_PROMPTS = {
    prompt_word(READ_CHANNEL_NAME_PROMPT),
    prompt_word(READ_CHANNEL_COUNT_PROMPT),
};

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// The callers here pass lower-cased text, so the needles have to be written in lower case, or they
// could not match.
template <size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
    for (auto n : needles) {
        if (contains(hay, n)) return true;
    }
    return false;
}

// Returns a copy that owns its text, so the parsers can search it and cut it without depending on
// the message's buffer.
std::string stripped_line(std::string_view text) {
    return std::string(trim_ws(strip_prompts(text)));
}

}  // namespace

std::string strip_prompts(std::string_view text) {
    return std::string(strip_prompts_view(text));
}

// Strips in rounds until one finds nothing to strip, because the node can print several prompts
// before the text that matters. For example, ">>Сумма (в VRNK): Комиссия (в VRNK): OK." loses the
// run of ">", then one prompt in each of two rounds, and "OK." is left. The result points into
// `text`, which must outlive it.
std::string_view strip_prompts_view(std::string_view text, bool before_machine_line) {
    size_t i = 0;
    while (i < text.size() && text[i] == '>') ++i;
    std::string_view rest = trim_ws_start(text.substr(i));
    // Drops one prompt and the blanks behind it. An empty prompt would match every time and keep
    // the loop running, so the declared size of the prompt arrays must equal their number of
    // entries.
    auto strip_one = [&](std::string_view p) {
        if (!rest.starts_with(p)) return false;
        rest = trim_ws_start(rest.substr(p.size()));
        return true;
    };
    for (bool again = true; again;) {
        again = false;
        // The short circuit ends the matching after the first hit, and the next round starts again
        // at the top of the list, so prompts may follow each other in any order.
        for (auto p : FIELD_PROMPTS) again = again || strip_one(p);
        if (before_machine_line) {
            for (auto p : READ_CHANNEL_PROMPTS) again = again || strip_one(p);
        }
    }
    return trim_ws(rest);
}

// Only fills op_error; a line that matches nothing leaves the slots as they were. Matching is
// mostly done on the lower-cased copy, while a wallet.json failure is passed on in the node's own
// spelling. That case needs both the file name and one of the failure phrases, so a plain mention
// of wallet.json is no error.
void parse_seed_reply_line(NodeShared& shared, std::string_view message) {
    std::string line = stripped_line(message);
    std::string lower = unicode_lower(line);
    if (contains(lower, "wrong wallet password") || contains(lower, "enter the wallet password")) {
        shared.op_error = "Wrong wallet password. Try again.";
    } else if (contains(lower, "wallet.json") &&
               (contains(lower, "action canceled") || contains(lower, "could not read") ||
                contains(lower, "invalid"))) {
        shared.op_error = line;
    } else if (line.starts_with("Сид-фраза не сохранена") ||
               line.starts_with("The seed phrase is not saved")) {
        shared.op_error = "The seed phrase is not stored in this wallet file.";
    }
}

// The first matching test decides, so one line sets op_result or op_error but not both. Lines that
// are neither an "OK." nor a refusal go to last_reply, and for the mining operations they may also
// become the result.
void parse_command_reply_line(NodeShared& shared, std::string_view message) {
    std::string line = stripped_line(message);
    if (line.empty()) return;
    std::string lower = unicode_lower(line);
    static const std::string request = unicode_lower(PASSWORD_REQUEST);
    // The password request is a question, not an answer; without this return it would overwrite
    // last_reply.
    if (lower.starts_with(request)) return;
    // Whatever stands before "OK." is cut off: "Sent OK. abc" is stored as "OK. abc". The search
    // is case-sensitive.
    if (size_t ok = line.find("OK."); ok != std::string::npos) {
        shared.op_result = std::string(trim_ws(std::string_view(line).substr(ok)));
        return;
    }
    // In "Tx rejected: bad nonce" the word is found at 3 and is 9 long, so the reason is read from
    // 12 on, and "bad nonce" is translated for the user.
    if (size_t rej = line.find("rejected:"); rej != std::string::npos) {
        shared.op_error = map_send_reply_error(
            trim_ws(std::string_view(line).substr(rej + std::string_view("rejected:").size())));
        return;
    }
    if (contains(lower, "insufficient") || contains(lower, "invalid fee")) {
        shared.op_error = map_send_reply_error(line);
        return;
    }
    shared.last_reply = line;
    if (shared.op_kind == NodeOp::MiningStart) {
        if (contains_any(
                lower, std::array<std::string_view, 4>{"запущен", "уже работает", "mining started",
                                                       "already running"})) {
            shared.op_result = mining_start_reply_text(line);
        }
    } else if (shared.op_kind == NodeOp::MiningStop) {
        if (contains_any(lower,
                         std::array<std::string_view, 3>{"отправлен", "не запущен", "stop"})) {
            shared.op_result = mining_stop_reply_text(line);
        }
    }
}

// Specific phrases are tested before general ones: "pool mining started" also contains "mining
// started", and "уже запущ" contains "запущ", so the general test has to come last.
std::string mining_start_reply_text(std::string_view text) {
    std::string line = stripped_line(text);
    std::string lower = unicode_lower(line);
    if (contains_any(
            lower, std::array<std::string_view, 3>{"pitshare mining started", "pool mining started",
                                                   "майнинг в пул"})) {
        return "Pool mining started.";
    }
    if (contains(lower, "solo mining started") ||
        (contains(lower, "solo") && contains(lower, "started")) ||
        (contains(lower, "соло") && contains(lower, "запущ"))) {
        return "Solo mining started.";
    }
    if (contains_any(lower, std::array<std::string_view, 3>{"already running", "уже работает",
                                                            "уже запущ"})) {
        return std::string(MINING_ALREADY_RUNNING_TEXT);
    }
    if (contains(lower, "mining started") || contains(lower, "запущ")) return "Mining started.";
    for (std::string_view marker :
         {std::string_view("\u26CF\uFE0F"), std::string_view("Pitshare mining started"),
          std::string_view("Solo mining started"), std::string_view("Mining started")}) {
        if (size_t at = line.find(marker); at != std::string::npos) {
            return std::string(trim_ws(std::string_view(line).substr(at)));
        }
    }
    // An unknown reply is shown in the node's own words, without its prompts.
    return line;
}

std::string mining_stop_reply_text(std::string_view text) {
    std::string line = stripped_line(text);
    std::string lower = unicode_lower(line);
    // Tested before the stop words, so "Mining is not running, nothing to stop" is reported as not
    // running.
    if (contains(lower, "not running") || contains(lower, "не запущ")) {
        return "Mining is not running now.";
    }
    if (contains_any(lower, std::array<std::string_view, 3>{"stop", "останов", "отправлен"})) {
        return "Mining stop command sent.";
    }
    return line;
}

// Turns a refusal into a sentence for the user; the first match wins. Text that was already
// stripped can be passed in again, since a second stripping finds nothing more to remove.
std::string map_send_reply_error(std::string_view text) {
    std::string line = stripped_line(text);
    std::string lower = unicode_lower(line);
    if (contains(lower, "wrong wallet password") || contains(lower, "enter the wallet password")) {
        return "Wrong wallet password. Try again.";
    }
    if (contains(lower, "nonce")) {
        return "A previous message or transfer is still waiting to be included in a block. "
               "Wait for the next block, then send again.";
    }
    if (contains(lower, "non-owner")) {
        return "This channel belongs to another wallet \u2014 you can only read it.";
    }
    if (contains(lower, "invalid fee")) return "Invalid fee amount";
    // Has to precede the general balance test, because "insufficient funds for fee" also contains
    // "insufficient funds" and would otherwise lose the hint about the fee.
    if (contains(lower, "insufficient funds for fee") ||
        (contains(lower, "insufficient") && contains(lower, "fee"))) {
        return "Not enough balance to pay this fee. Lower the fee or wait until coins/rewards get "
               "confirmations.";
    }
    if (contains_any(lower,
                     std::array<std::string_view, 3>{"insufficient funds", "insufficient balance",
                                                     "not enough confirmed balance"})) {
        return "Not enough balance for this operation. Lower the amount or fee, or wait until "
               "coins/rewards get confirmations.";
    }
    if (contains(lower, "too large") || contains(lower, "too long")) {
        return "The message is too large to fit in one transaction.";
    }
    if (contains(lower, "mempool full")) {
        return "The network mempool is full right now. Try again shortly.";
    }
    // An unlisted reason is quoted as it came. The last sentence serves a refusal without a
    // reason, such as a line that ends at "rejected:".
    if (!line.empty()) return "The node rejected it: " + line;
    return "The node rejected the message.";
}

}  // namespace varnok::app
