// Signing domains, addresses, Ed25519 signing and verification of operations, channel names.
#pragma once

#include <string_view>

#include "crypto.h"
#include "tx.h"
#include "types.h"

namespace varnok {

// SHA-256d of the 32 public-key bytes.
H256 addr_from_pubkey(const PubKeyBytes& pub);

// u16 LE domain length, domain, NETWORK_ID_BYTES, canonical encoding.
Bytes preimage_with_domain_and_chain(std::string_view domain, ByteView canonical);

// Sets from_pubkey and sig; the caller has filled every other field.
void sign(TransferTx& item, const Ed25519Seed& key);
void sign(PlainMsg& item, const Ed25519Seed& key);

// Test seam: called at the start of every verify_sig, on the checking thread; nullptr (the
// default) = nothing. Set it only while no check runs.
void set_verify_sig_hook_for_test(void (*hook)());

bool verify_sig(const TransferTx& item);
bool verify_sig(const PlainMsg& item);
bool verify_sig(const PrivMsg& item);
bool verify(const PubKeyBytes& pub, ByteView message, const SigBytes& sig);

// 1 to CHANNEL_NAME_MAX bytes, each a digit or a lower-case letter.
bool valid_channel_name(std::string_view name);

}  // namespace varnok
