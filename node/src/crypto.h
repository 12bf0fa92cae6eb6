// Thin wrappers over OpenSSL libcrypto: hashes, key derivation, Ed25519, X25519, randomness.
// Ed25519 verification goes through OpenSSL's EVP interface, which accepts small-order keys
// and R values and refuses S >= L, as the chain requires.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "types.h"

namespace varnok {

using Sha512Digest = std::array<uint8_t, 64>;
using Ed25519Seed = std::array<uint8_t, 32>;
using X25519Key = std::array<uint8_t, 32>;

H256 sha256(ByteView data);
// SHA-256 applied twice; digests used as they come.
H256 sha256d(ByteView data);
Sha512Digest sha512(ByteView data);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256& update(ByteView data);
    Sha256& update(std::string_view text) { return update(as_bytes(text)); }
    H256 finish();

private:
    void* ctx_;
};

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t out_len);
Bytes pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations, size_t out_len);
Bytes pbkdf2_sha512(ByteView password, ByteView salt, uint32_t iterations, size_t out_len);

PubKeyBytes ed25519_public_from_seed(const Ed25519Seed& seed);
// Deterministic RFC 8032 signature; a failure is fatal ("signature operation failed").
SigBytes ed25519_sign(const Ed25519Seed& seed, ByteView message);
// False for a key that is not a curve point, S >= L, or a wrong signature.
bool ed25519_verify(const PubKeyBytes& pub, ByteView message, const SigBytes& sig);

// Public key of a (clamped by the primitive) X25519 private key.
X25519Key x25519_public_from_private(const X25519Key& priv);

// Bytes from the system generator; a failure is fatal.
void random_bytes(std::span<uint8_t> out);
// Overwrites memory with zeros in a way the compiler keeps.
void secure_zero(void* p, size_t n);
template <class T>
void secure_zero(T& container) {
    secure_zero(container.data(), container.size() * sizeof(*container.data()));
}

}  // namespace varnok
