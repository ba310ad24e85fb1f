/*
 * Signs and verifies with Ed25519 through OpenSSL. A private key keeps its seed and the public key
 * computed from it at construction; the OpenSSL key object is built from the seed again for each
 * signature and freed afterwards. Failing to make a key or signature throws, while verification
 * answers false.
 */
#include "kit/crypto/Ed25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace kestrovalen {

namespace {

struct PkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

Pkey privateKey(const SymmetricKey& seed)
{
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), SymmetricKey::size));
    if (!key)
        throw std::runtime_error("Ed25519 key rejected");
    return key;
}

} // namespace

Ed25519PrivateKey::Ed25519PrivateKey(const SymmetricKey& seed)
    : m_seed(seed)
{
    const Pkey key = privateKey(m_seed);
    // Holds the buffer's size going in and the number of bytes written coming out, hence the check
    // for 32 afterwards.
    size_t length = 32;
    m_publicKey.resize(32);
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(m_publicKey.data()), &length) != 1 || length != 32)
        throw std::runtime_error("Ed25519 public key unavailable");
}

Ed25519PrivateKey Ed25519PrivateKey::generate()
{
    return Ed25519PrivateKey(SymmetricKey::random());
}

QByteArray Ed25519PrivateKey::publicKey() const
{
    return m_publicKey;
}

QByteArray Ed25519PrivateKey::sign(QByteArrayView message) const
{
    const Pkey key = privateKey(m_seed);
    MdCtx ctx(EVP_MD_CTX_new());
    QByteArray signature(64, Qt::Uninitialized);
    size_t length = 64;
    // The digest argument stays null because Ed25519 hashes the message itself, and the whole
    // message goes into a single call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1
        || EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size())) != 1
        || length != 64)
        throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

bool Ed25519::verify(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    // OpenSSL gets a bare pointer and reads 32 bytes of key, so a shorter view has to be turned
    // away first.
    if (publicKey.size() != 32 || signature.size() != 64)
        return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                         reinterpret_cast<const unsigned char*>(publicKey.data()), 32));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    // The call returns 1 for a valid signature, but 0 or a negative number otherwise; a plain
    // truth test would accept the negative ones.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                            reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size()))
        == 1;
}

} // namespace kestrovalen
