/*
 * Wraps libcrypto calls so that callers get plain byte arrays and need not check for errors: a
 * failed operation ends in fatal(), except in ed25519_verify, which answers false. One-shot hashes
 * share digest objects across the process and one context per thread, while each Sha256 object
 * owns its context, so the two can be interleaved. An incremental hash is built, updated any
 * number of times and finished once. Keys and contexts made inside a function are released when it
 * returns.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

#include "log/log.h"

namespace varnok {

namespace {

// One deleter with an overload per OpenSSL type, so the same name serves unique_ptr for all three.
struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Fetched once: an implicit fetch on every call costs more than hashing a header.
const EVP_MD* fetched_md(const char* name) {
    // The reference is never released, because the callers keep the pointer in a static for the
    // life of the process.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) fatal("digest unavailable");
    return md;
}

const EVP_MD* md_sha256() {
    // A function-local static is initialised once even when several threads arrive together; later
    // calls just read the pointer.
    static const EVP_MD* md = fetched_md("SHA256");
    return md;
}

const EVP_MD* md_sha512() {
    static const EVP_MD* md = fetched_md("SHA512");
    return md;
}

// One reusable context per thread.
EVP_MD_CTX* thread_md_ctx() {
    thread_local std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx) fatal("digest context failed");
    return ctx.get();
}

// `out` must have room for the full digest, 32 bytes for SHA-256 and 64 for SHA-512; no size is
// passed to check it. The init call resets the context, so nothing from the previous hash on this
// thread carries over.
void digest(const EVP_MD* md, ByteView data, uint8_t* out) {
    EVP_MD_CTX* ctx = thread_md_ctx();
    unsigned int len = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, out, &len) != 1) {
        fatal("digest failed");
    }
}

}  // namespace

H256 sha256(ByteView data) {
    H256 h;
    digest(md_sha256(), data, h.data());
    return h;
}

H256 sha256d(ByteView data) {
    H256 first = sha256(data);
    // The second pass hashes the 32 raw bytes, not their hex text. It can reuse the thread's
    // context because the first digest has already been copied out.
    return sha256(first.view());
}

Sha512Digest sha512(ByteView data) {
    Sha512Digest d;
    digest(md_sha512(), data, d.data());
    return d;
}

// The context is held as void*, which keeps OpenSSL types out of the header; hence the casts in
// each method.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), md_sha256(), nullptr) != 1) {
        fatal("digest init failed");
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

// Only the joined bytes count: "ab" then "c" gives the same digest as "abc".
Sha256& Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
        fatal("digest update failed");
    }
    return *this;
}

// Finalising closes the context and nothing here starts it again, so an object yields one digest
// and takes no update afterwards.
H256 Sha256::finish() {
    H256 h;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), h.data(), &len) != 1) {
        fatal("digest final failed");
    }
    return h;
}

std::array<uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
    std::array<uint8_t, 32> out;
    unsigned int len = 0;
    // The key length is narrowed to int, so it must fit in 31 bits. HMAC first hashes a key longer
    // than the 64-byte block of SHA-256.
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len)) {
        fatal("hmac failed");
    }
    return out;
}

Sha512Digest hmac_sha512(ByteView key, ByteView data) {
    Sha512Digest out;
    unsigned int len = 0;
    // The block is 128 bytes here, so a key of 65 to 128 bytes is used as it is, unlike with
    // SHA-256.
    if (!HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
              out.data(), &len)) {
        fatal("hmac failed");
    }
    return out;
}

// Does extract and expand in one derivation. HKDF yields at most 255 blocks of 32 bytes, so an
// `out_len` above 8160 ends in the fatal error.
Bytes hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t out_len) {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    Bytes out(out_len);
    size_t len = out_len;
    // The derivation must be initialised before its parameters are set. These calls can also fail
    // with negative values, hence the tests for <= 0. `len` goes in as the buffer size and comes
    // back as the number of bytes written.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out_len) {
        fatal("hkdf failed");
    }
    return out;
}

namespace {
Bytes pbkdf2(const EVP_MD* md, ByteView password, ByteView salt, uint32_t iterations,
             size_t out_len) {
    Bytes out(out_len);
    // The password's length is passed explicitly, so zero bytes inside it count. Both input
    // lengths, the iteration count and `out_len` are narrowed to int and must not exceed
    // 2147483647.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                          static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(iterations), md,
                          static_cast<int>(out_len), out.data()) != 1) {
        fatal("pbkdf2 failed");
    }
    return out;
}

// The 32-byte public key of a raw 32-byte private key of OpenSSL key type `type`.
std::array<uint8_t, 32> raw_public_key(int type, const std::array<uint8_t, 32>& priv,
                                       const char* fail_text) {
    // OpenSSL derives the public half from the private bytes, so no separate key generation is
    // needed.
    std::unique_ptr<EVP_PKEY, CtxFree> key(
        EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size()));
    std::array<uint8_t, 32> pub;
    size_t len = pub.size();
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) {
        fatal(fail_text);
    }
    return pub;
}
}  // namespace

Bytes pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations, size_t out_len) {
    return pbkdf2(EVP_sha256(), password, salt, iterations, out_len);
}

Bytes pbkdf2_sha512(ByteView password, ByteView salt, uint32_t iterations, size_t out_len) {
    return pbkdf2(EVP_sha512(), password, salt, iterations, out_len);
}

PubKeyBytes ed25519_public_from_seed(const Ed25519Seed& seed) {
    // The seed itself is the raw private key OpenSSL expects, not the 64-byte expanded form.
    return raw_public_key(EVP_PKEY_ED25519, seed, "signature operation failed");
}

SigBytes ed25519_sign(const Ed25519Seed& seed, ByteView message) {
    std::unique_ptr<EVP_PKEY, CtxFree> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    SigBytes sig;
    size_t len = sig.size();
    // No digest is named because Ed25519 does its own hashing. It also works only in one shot, so
    // the whole message must be in memory.
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
        len != 64) {
        fatal("signature operation failed");
    }
    return sig;
}

bool ed25519_verify(const PubKeyBytes& pub, ByteView message, const SigBytes& sig) {
    std::unique_ptr<EVP_PKEY, CtxFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return false;
    }
    // The call returns 1 for a good signature, 0 for a wrong one and possibly a negative value on
    // error. Comparing with 1 matters, since a plain truth test would accept the negative values.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

X25519Key x25519_public_from_private(const X25519Key& priv) {
    return raw_public_key(EVP_PKEY_X25519, priv, "x25519 operation failed");
}

void random_bytes(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // getrandom may deliver less than asked: if a request for 300 bytes returns 256, the next
        // round asks for the remaining 44. An empty span makes no call.
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            // A signal that arrives before any byte was delivered is no failure; `done` is
            // unchanged and the same request is repeated.
            if (errno == EINTR) continue;
            fatal("system random generator failed");
        }
        done += static_cast<size_t>(n);
    }
}

void secure_zero(void* p, size_t n) {
    // The test skips empty containers, whose data() may be null.
    if (n) OPENSSL_cleanse(p, n);
}

}  // namespace varnok
