/*
 * Derives key bytes from input key material, a salt and an info string with OpenSSL's HKDF over
 * SHA-256, and throws std::runtime_error when OpenSSL has no such algorithm or the derivation
 * fails.
 */
#include "kit/crypto/Hkdf.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <stdexcept>

namespace kestrovalen::Hkdf {

QByteArray sha256(QByteArrayView keyMaterial, QByteArrayView salt, QByteArrayView info, qsizetype length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    // The context keeps its own reference to the algorithm, and freeing null does nothing, so the
    // single check below covers a failed fetch and a failed context alike.
    EVP_KDF_free(kdf);
    if (!ctx)
        throw std::runtime_error("HKDF unavailable");

    char digest[] = "SHA256";
    // OpenSSL wants non-const pointers but only reads these buffers.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(keyMaterial.data()), size_t(keyMaterial.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), size_t(salt.size())),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), size_t(info.size())),
        OSSL_PARAM_construct_end(),
    };
    QByteArray out(length, Qt::Uninitialized);
    // HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; a longer request fails here and ends
    // in the throw below.
    const int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), size_t(length), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1)
        throw std::runtime_error("HKDF failed");
    return out;
}

} // namespace kestrovalen::Hkdf
