#include "lib/wallet_wipe.h"

#include <filesystem>
#include <system_error>

#include "driver/spawn.h"
#include "util/fdio.h"
#include "util/unicode.h"

namespace varnok::app {

namespace fs = std::filesystem;

namespace {

// `inner` names `outer` or lies below it, compared component by component.
bool starts_with_components(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the empty last component of a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// Whether the file system knows the path at all (following links); an error counts as no.
bool known(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

std::expected<void, std::string> wallet_wipe(std::string_view exe, std::string_view cwd) {
    std::string_view dir = unicode::trim(cwd);
    if (dir.empty()) return std::unexpected("refusing to wipe the main wallet folder");
    auto found = find_node_exe(exe);
    if (!found) return std::unexpected(found.error());
    // The same folder node start gives this `cwd`.
    std::string prog = program_folder(*found);
    fs::path folder = working_folder(dir, prog);
    fs::path root = fs::path(prog.empty() ? "." : prog) / "wallets";
    if (!known(folder)) return {};

    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) return std::unexpected("wallet folder not found: " + os_error_text(ec.value()));
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return std::unexpected("wallets root missing: " + os_error_text(ec.value()));
    if (real == real_root || !starts_with_components(real, real_root)) {
        return std::unexpected("refusing to wipe a folder outside wallets/");
    }
    // remove_all deletes links inside the folder, never what they point to.
    fs::remove_all(real, ec);
    if (ec) return std::unexpected("could not delete wallet folder: " + os_error_text(ec.value()));
    return {};
}

std::expected<void, std::string> wallet_wipe_main(std::string_view exe) {
    auto found = find_node_exe(exe);
    if (!found) return std::unexpected(found.error());
    std::string prog = program_folder(*found);
    fs::path file = fs::path(prog.empty() ? "." : prog) / "wallet.json";
    if (!known(file)) return {};
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) return std::unexpected("could not delete wallet.json: " + os_error_text(ec.value()));
    return {};
}

}  // namespace varnok::app
