/*
 * Seals a wallet record under a password and opens it again. Saving serialises the wallet, derives
 * a key from the password and a new random salt, encrypts, and hands the hex fields as JSON to the
 * atomic file writer. Decrypting runs the same path backwards, checking the format names and field
 * sizes before the cipher sees anything. The two recognisers look only at the JSON and need no
 * password, so a caller can tell what kind of file it has before asking for one.
 */
#include "wallet/file.h"

#include <sodium.h>

#include "crypto.h"
#include "log/log.h"
#include "wallet/json_struct.h"

namespace varnok {

namespace {

constexpr size_t SALT_LEN = 16;
constexpr size_t NONCE_LEN = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The tag is appended to the ciphertext, which is therefore this much longer than the plaintext.
constexpr size_t TAG_LEN = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// The order here is a contract: parse_encrypted_wallet_json picks the values by position, 0 to 5,
// and fills the fields of EncryptedWalletFile in that same order.
const json_struct::Schema& encrypted_schema() {
    static const json_struct::Schema schema{"struct EncryptedWalletFile",
                                            {{"format", false, true},
                                             {"kdf", false, true},
                                             {"cipher", false, true},
                                             {"salt_hex", false, true},
                                             {"nonce_hex", false, true},
                                             {"ciphertext_hex", false, true}}};
    return schema;
}

void init_sodium() {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure. The static runs it once, however often files are opened or saved.
    static const bool ok = sodium_init() >= 0;
    if (!ok) fatal("libsodium initialisation failed");
}

// The iteration count is not stored in the file: changing the constant would make existing files
// fail as if the password were wrong. The caller owns the returned key and has to wipe it.
std::array<uint8_t, 32> file_key(std::string_view password, ByteView salt) {
    Bytes k = pbkdf2_sha256(as_bytes(password), salt, WALLET_PBKDF2_ITERATIONS, 32);
    std::array<uint8_t, 32> key;
    std::copy(k.begin(), k.end(), key.begin());
    secure_zero(k);
    return key;
}

}  // namespace

std::expected<EncryptedWalletFile, std::string> parse_encrypted_wallet_json(std::string_view json) {
    auto values = json_struct::read(json, encrypted_schema());
    if (!values) return std::unexpected(values.error());
    auto& v = *values;
    auto text = [&v](size_t i) { return std::string(v[i]->data(), v[i]->size()); };
    return EncryptedWalletFile{text(0), text(1), text(2), text(3), text(4), text(5)};
}

std::string encrypted_wallet_to_json(const EncryptedWalletFile& f) {
    // A text that cannot be quoted is written as an empty string, so the record keeps all six
    // members.
    auto q = [](const std::string& s) { return json_struct::quote(s).value_or("\"\""); };
    return json_struct::pretty_object({{"format", q(f.format)},
                                       {"kdf", q(f.kdf)},
                                       {"cipher", q(f.cipher)},
                                       {"salt_hex", q(f.salt_hex)},
                                       {"nonce_hex", q(f.nonce_hex)},
                                       {"ciphertext_hex", q(f.ciphertext_hex)}});
}

bool is_encrypted_wallet_file(std::string_view content) {
    auto f = parse_encrypted_wallet_json(content);
    return f && f->format == WALLET_FORMAT;
}

bool is_foreign_encrypted_wallet_file(std::string_view content) {
    // The current format is ruled out first, since its files have the same member names. A record
    // that names the current format but lacks, say, nonce_hex fails that parse and so counts as
    // foreign here.
    if (is_encrypted_wallet_file(content)) return false;
    // By member names: the old plain file's array form holds six strings too.
    auto names = json_struct::object_member_names(content);
    if (!names) return false;
    for (const std::string& name : *names) {
        if (name == "format" || name == "salt_hex" || name == "nonce_hex" ||
            name == "ciphertext_hex") {
            return true;
        }
    }
    return false;
}

std::expected<std::string, std::string> decrypt_wallet_file(std::string_view content,
                                                            std::string_view password) {
    init_sodium();
    auto f = parse_encrypted_wallet_json(content);
    if (!f) return std::unexpected("encrypted wallet parse failed: " + f.error());
    // Checked before any field is decoded, so a file of another format is reported as such and not
    // as a bad salt or nonce.
    if (f->format != WALLET_FORMAT)
        return std::unexpected(std::string("Unknown wallet.json format"));
    if (f->kdf != WALLET_KDF || f->cipher != WALLET_CIPHER) {
        return std::unexpected(std::string("Unsupported wallet.json encryption format"));
    }
    auto salt = decode_hex_text(f->salt_hex);
    if (!salt) return std::unexpected("salt decode failed: " + salt.error());
    auto nonce = decode_hex_text(f->nonce_hex);
    if (!nonce) return std::unexpected("nonce decode failed: " + nonce.error());
    auto ct = decode_hex_text(f->ciphertext_hex);
    if (!ct) return std::unexpected("ciphertext decode failed: " + ct.error());
    // The cipher takes the nonce as a bare pointer and reads NONCE_LEN bytes, so a shorter one
    // would be read past its end.
    if (nonce->size() != NONCE_LEN) {
        return std::unexpected(std::string("Invalid nonce in wallet.json"));
    }
    auto key = file_key(password, *salt);
    const std::string wrong = "Wrong password or damaged wallet.json";
    // Without this check the subtraction below would wrap: 10 bytes less a 16-byte tag is a huge
    // size_t. Exactly 16 bytes is allowed and means an empty plaintext.
    if (ct->size() < TAG_LEN) {
        secure_zero(key);
        return std::unexpected(wrong);
    }
    std::string plain(ct->size() - TAG_LEN, '\0');
    unsigned long long plain_len = 0;
    // Verifies the tag as well; a wrong password gives a different key and fails just as altered
    // bytes do, hence the one shared text. No additional data is passed, which must match the call
    // in save_wallet_encrypted.
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(plain.data()), &plain_len, nullptr, ct->data(), ct->size(),
        nullptr, 0, nonce->data(), key.data());
    secure_zero(key);
    if (rc != 0) {
        secure_zero(plain);
        return std::unexpected(wrong);
    }
    plain.resize(plain_len);
    return plain;
}

std::expected<void, std::string> save_wallet_encrypted(const std::string& wallet_file_path,
                                                       const Wallet& w, std::string_view password,
                                                       const SaveObserver& observe) {
    init_sodium();
    auto plain = wallet_to_json(w);
    if (!plain) return std::unexpected("wallet json failed: " + plain.error());
    std::array<uint8_t, SALT_LEN> salt;
    std::array<uint8_t, NONCE_LEN> nonce;
    // Both are drawn anew for each save, because reusing a nonce under the same key would expose
    // relations between the saved records. They are stored in the clear, as decryption needs them.
    random_bytes(salt);
    random_bytes(nonce);
    auto key = file_key(password, salt);
    // Room for the tag: a 500-byte record needs 516 bytes.
    Bytes ct(plain->size() + TAG_LEN);
    unsigned long long ct_len = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
        ct.data(), &ct_len, reinterpret_cast<const unsigned char*>(plain->data()), plain->size(),
        nullptr, 0, nullptr, nonce.data(), key.data());
    // Key and plaintext are wiped before the result is looked at, so the failure return leaves
    // neither behind.
    secure_zero(key);
    secure_zero(*plain);
    if (rc != 0)
        return std::unexpected(std::string("encrypt failed: the cipher refused the input"));
    ct.resize(ct_len);
    EncryptedWalletFile f{std::string(WALLET_FORMAT),
                          std::string(WALLET_KDF),
                          std::string(WALLET_CIPHER),
                          to_hex(salt),
                          to_hex(nonce),
                          to_hex(ct)};
    // Only ciphertext reaches the disk, the temporary file included. Access stays at the default
    // OwnerOnly, so if just the rename fails, the complete temporary file is kept.
    return write_file_atomically(wallet_file_path, encrypted_wallet_to_json(f), observe);
}

}  // namespace varnok
