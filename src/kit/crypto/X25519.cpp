/*
 * Derives X25519 public keys and shared secrets through OpenSSL from raw 32-byte keys. The object
 * keeps only raw bytes; an OpenSSL key is built for each operation and freed by its deleter.
 * Trouble with the own key throws, while a peer key that cannot be used gives an absent secret.
 */
#include "kit/crypto/X25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace kestrovalen {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

Pkey privateKey(const SymmetricKey& raw)
{
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), SymmetricKey::size));
    if (!key)
        throw std::runtime_error("X25519 key rejected");
    return key;
}

} // namespace

X25519PrivateKey::X25519PrivateKey(const SymmetricKey& raw)
    : m_raw(raw)
{
    // The public key is computed once here, so a constructed object has it ready and publicKey()
    // can return a reference.
    const Pkey key = privateKey(m_raw);
    size_t length = 32;
    m_publicKey.resize(32);
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(m_publicKey.data()), &length) != 1 || length != 32)
        throw std::runtime_error("X25519 public key unavailable");
}

X25519PrivateKey X25519PrivateKey::generate()
{
    return X25519PrivateKey(SymmetricKey::random());
}

std::optional<SymmetricKey> X25519PrivateKey::sharedSecret(QByteArrayView peerPublicKey) const
{
    // The length has to be tested first, because the call below is told to read 32 bytes whatever
    // the view holds.
    if (peerPublicKey.size() != 32)
        return std::nullopt;
    const Pkey own = privateKey(m_raw);
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                reinterpret_cast<const unsigned char*>(peerPublicKey.data()), 32));
    if (!peer)
        return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    SymmetricKey secret;
    // Goes in as the room in the buffer and comes back as the bytes written, hence the second
    // comparison after deriving.
    size_t length = SymmetricKey::size;
    // OpenSSL fails the derivation itself when the result is all zero.
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &length) != 1 || length != SymmetricKey::size)
        return std::nullopt;
    // Looks at the bytes as well, so the refusal of an all-zero secret does not rest on the
    // library alone.
    bool allZero = true;
    for (size_t i = 0; i < SymmetricKey::size; ++i)
        allZero = allZero && secret.data()[i] == 0;
    if (allZero)
        return std::nullopt;
    return secret;
}

} // namespace kestrovalen
