/*
 * Signs and verifies pool items through two shared templates, with each public overload choosing
 * the sender field or the domain for its type. Both directions build the signed bytes with
 * `preimage_of`, so a change there affects signing and verifying alike and invalidates existing
 * signatures.
 */
#include "sig.h"

#include <atomic>

#include "canonical.h"
#include "params.h"
#include "wire.h"

namespace varnok {

namespace {

// Runs at the start of each item verification, so items rejected for their address are counted
// too; a direct call to `verify` does not run it.
std::atomic<void (*)()> verify_sig_hook{nullptr};

template <class T>
Bytes preimage_of(const T& item, std::string_view domain) {
    Bytes canonical;
    encode_v1(item, canonical);
    return preimage_with_domain_and_chain(domain, canonical);
}

// The sender address is checked before any curve arithmetic is done.
template <class T>
bool verify_item(const T& item, const H256& sender, std::string_view domain) {
    if (auto* hook = verify_sig_hook.load(std::memory_order_relaxed)) hook();
    // Ties the key to the claimed sender. A valid signature alone would only show that some key
    // signed the item.
    if (addr_from_pubkey(item.from_pubkey) != sender) return false;
    return verify(item.from_pubkey, preimage_of(item, domain), item.sig);
}

template <class T>
void sign_item(T& item, const Ed25519Seed& key, std::string_view domain) {
    // Set before the preimage is formed, so the item is encoded in the state a verifier will see.
    // The sender field is left alone and must already match this key.
    item.from_pubkey = ed25519_public_from_seed(key);
    item.sig = ed25519_sign(key, preimage_of(item, domain));
}

}  // namespace

void set_verify_sig_hook_for_test(void (*hook)()) {
    verify_sig_hook.store(hook);
}

H256 addr_from_pubkey(const PubKeyBytes& pub) {
    return sha256d(pub);
}

Bytes preimage_with_domain_and_chain(std::string_view domain, ByteView canonical) {
    Bytes out;
    out.reserve(2 + domain.size() + NETWORK_ID_BYTES.size() + canonical.size());
    // The domain keeps a signature for one item type from passing for another, and the network id
    // does the same between networks.
    put_bytes16(out, as_bytes(domain));
    put_raw(out, NETWORK_ID_BYTES);
    put_raw(out, canonical);
    return out;
}

void sign(TransferTx& item, const Ed25519Seed& key) {
    sign_item(item, key, DOMAIN_TX_V2);
}
void sign(PlainMsg& item, const Ed25519Seed& key) {
    sign_item(item, key, DOMAIN_PUBMSG_V2);
}

bool verify_sig(const TransferTx& item) {
    return verify_item(item, item.from, DOMAIN_TX_V2);
}
bool verify_sig(const PlainMsg& item) {
    return verify_item(item, item.sender, DOMAIN_PUBMSG_V2);
}
bool verify_sig(const PrivMsg& item) {
    return verify_item(item, item.from_addr, DOMAIN_PRIVMSG_V2);
}

bool verify(const PubKeyBytes& pub, ByteView message, const SigBytes& sig) {
    return ed25519_verify(pub, message, sig);
}

bool valid_channel_name(std::string_view name) {
    if (name.empty() || name.size() > CHANNEL_NAME_MAX) return false;
    for (char c : name) {
        // The cast keeps bytes above 127 from turning negative where `char` is signed. The length
        // limit likewise counts bytes, not characters.
        if (!is_channel_byte(static_cast<uint8_t>(c))) return false;
    }
    return true;
}

}  // namespace varnok
