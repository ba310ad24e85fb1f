/*
 * Provides secret memory on top of OpenSSL: wiping, random bytes and key comparison. A
 * SymmetricKey holds its bytes inline, so each copy has its own storage, which its own destructor
 * wipes.
 */
#include "kit/crypto/SecretBytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace kestrovalen {

void secureWipe(void* data, size_t size)
{
    if (data && size)
        OPENSSL_cleanse(data, size);
}

SymmetricKey::SymmetricKey() = default;

SymmetricKey::~SymmetricKey()
{
    secureWipe(m_bytes.data(), m_bytes.size());
}

SymmetricKey::SymmetricKey(const SymmetricKey& other) = default;
SymmetricKey& SymmetricKey::operator=(const SymmetricKey& other) = default;

SymmetricKey SymmetricKey::random()
{
    SymmetricKey key;
    // Only 1 means success; throwing prevents the still all-zero key from being returned.
    if (RAND_bytes(key.m_bytes.data(), int(size)) != 1)
        throw std::runtime_error("secure random generator failed");
    return key;
}

bool SymmetricKey::fromBytes(QByteArrayView bytes, SymmetricKey* out)
{
    // On a wrong length, out keeps its previous content.
    if (size_t(bytes.size()) != size)
        return false;
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(out->m_bytes.data()));
    return true;
}

bool operator==(const SymmetricKey& a, const SymmetricKey& b)
{
    // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
    return CRYPTO_memcmp(a.m_bytes.data(), b.m_bytes.data(), SymmetricKey::size) == 0;
}

QByteArray secureRandomBytes(qsizetype count)
{
    QByteArray out(count, Qt::Uninitialized);
    // A count of zero yields an empty array without asking the generator.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1)
        throw std::runtime_error("secure random generator failed");
    return out;
}

} // namespace kestrovalen
