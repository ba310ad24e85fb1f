/*
 * Encrypts and authenticates data with AES-256-GCM as a version byte, a 12-byte nonce, the
 * ciphertext and a tag. seal and open treat a whole buffer at once; Sealer and Opener do the same
 * in pieces, carrying one OpenSSL context from the constructor through the updates to finish.
 * Pieces go in data order, and finish comes last. The context text is authenticated but not
 * stored, so opening needs the same text as sealing.
 */
#include "kit/crypto/Envelope.h"
#include "kit/crypto/EnvelopePieces.h"

#include "kit/crypto/CryptoError.h"
#include "kit/crypto/ProtocolLabels.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace kestrovalen::Envelope {

namespace {

constexpr char version = 1;
constexpr int nonceSize = 12;
// Ties the offsets used below to the declared sizes: 1 + 12 = 13 bytes of head, and with the
// 16-byte tag 29 bytes around the ciphertext.
static_assert(headSize == 1 + nonceSize && overhead == headSize + tagSize);

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The cipher is shared by all calls and lives until the process ends. A failed fetch is kept too,
// so later calls throw as well.
const EVP_CIPHER* aes256gcm()
{
    // Fetched once: the implicit lookup by EVP_aes_256_gcm() costs on every init.
    static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (!cipher)
        throw std::runtime_error("AES-256-GCM unavailable");
    return cipher;
}

// OpenSSL takes int lengths; feed large buffers in slices.
constexpr qsizetype sliceSize = qsizetype(1) << 30;

} // namespace

// Sealing and opening both build these bytes here; if they differed in a single byte, the tag
// would no longer match.
QByteArray associatedData(QStringView context)
{
    QByteArray aad(labels::protocol);
    aad.append('|');
    aad.append(context.toUtf8());
    return aad;
}

QByteArray seal(QByteArrayView plaintext, const SymmetricKey& key, QStringView context)
{
    const QByteArray aad = associatedData(context);
    // GCM ciphertext is as long as its plaintext, so 10 bytes of data make an envelope of 39.
    QByteArray out(overhead + plaintext.size(), Qt::Uninitialized);
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = version;
    // Each envelope gets a fresh nonce, because GCM loses its protection when a nonce repeats
    // under the same key.
    if (RAND_bytes(bytes + 1, nonceSize) != 1)
        throw std::runtime_error("secure random generator failed");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // A null output pointer marks the input as associated data, which has to go in before any
    // plaintext.
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes256gcm(), key.data(), bytes + 1, nullptr) != 1
        || EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1)
        throw CryptoError(CryptoError::Case::malformed);
    unsigned char* cipherOut = bytes + 1 + nonceSize;
    const auto* in = reinterpret_cast<const unsigned char*>(plaintext.data());
    // 2.5 GiB take three rounds of 1, 1 and 0.5 GiB. Output offsets can follow the input count
    // because GCM writes as many bytes as it reads; empty data skips the loop.
    for (qsizetype done = 0; done < plaintext.size();) {
        const int chunk = int(std::min(sliceSize, plaintext.size() - done));
        if (EVP_EncryptUpdate(ctx.get(), cipherOut + done, &length, in + done, chunk) != 1)
            throw CryptoError(CryptoError::Case::malformed);
        done += chunk;
    }
    // The tag exists only after the final call, which itself writes no bytes in GCM.
    if (EVP_EncryptFinal_ex(ctx.get(), cipherOut + plaintext.size(), &length) != 1
        || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, cipherOut + plaintext.size()) != 1)
        throw CryptoError(CryptoError::Case::malformed);
    return out;
}

// Plaintext is returned only once the tag has matched. A wrong key, another context and an altered
// byte all end in the same authenticationFailed.
QByteArray open(QByteArrayView envelope, const SymmetricKey& key, QStringView context)
{
    // Exactly 29 bytes is the sealed form of empty data and opens too.
    if (envelope.size() < overhead || envelope.at(0) != version)
        throw CryptoError(CryptoError::Case::unsupportedVersion);

    const QByteArray aad = associatedData(context);
    const auto* bytes = reinterpret_cast<const unsigned char*>(envelope.data());
    const qsizetype cipherSize = envelope.size() - overhead;
    const unsigned char* cipherIn = bytes + 1 + nonceSize;
    QByteArray out(cipherSize, Qt::Uninitialized);
    auto* plain = reinterpret_cast<unsigned char*>(out.data());

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes256gcm(), key.data(), bytes + 1, nullptr) != 1
        || EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1)
        throw CryptoError(CryptoError::Case::authenticationFailed);
    for (qsizetype done = 0; done < cipherSize;) {
        const int chunk = int(std::min(sliceSize, cipherSize - done));
        if (EVP_DecryptUpdate(ctx.get(), plain + done, &length, cipherIn + done, chunk) != 1)
            throw CryptoError(CryptoError::Case::authenticationFailed);
        done += chunk;
    }
    // The expected tag has to be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, const_cast<unsigned char*>(cipherIn + cipherSize)) != 1
        || EVP_DecryptFinal_ex(ctx.get(), plain + cipherSize, &length) != 1) {
        // The buffer already holds decrypted bytes that failed the check, so they are erased
        // before the memory is released.
        secureWipe(out.data(), size_t(out.size()));
        throw CryptoError(CryptoError::Case::authenticationFailed);
    }
    return out;
}

// Pieces

struct Sealer::Context {
    CipherCtx ctx;
};

// Draws the nonce and feeds the associated data, leaving the cipher ready for the first piece.
// m_head then holds the 13 bytes that an Opener needs as its head.
Sealer::Sealer(const SymmetricKey& key, QStringView context)
    : m_context(std::make_unique<Context>())
{
    const QByteArray aad = associatedData(context);
    auto* head = reinterpret_cast<unsigned char*>(m_head);
    head[0] = version;
    if (RAND_bytes(head + 1, nonceSize) != 1)
        throw std::runtime_error("secure random generator failed");
    m_context->ctx.reset(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!m_context->ctx || EVP_EncryptInit_ex2(m_context->ctx.get(), aes256gcm(), key.data(), head + 1, nullptr) != 1
        || EVP_EncryptUpdate(m_context->ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
               int(aad.size()))
            != 1)
        throw CryptoError(CryptoError::Case::malformed);
}

Sealer::~Sealer() = default;

// out needs room for as many bytes as the piece has. The cipher state carries on between calls, so
// pieces of 10 and 20 bytes give the same ciphertext as one of 30.
void Sealer::update(QByteArrayView piece, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
    auto* cipherOut = reinterpret_cast<unsigned char*>(out);
    int length = 0;
    for (qsizetype done = 0; done < piece.size();) {
        const int chunk = int(std::min(sliceSize, piece.size() - done));
        if (EVP_EncryptUpdate(m_context->ctx.get(), cipherOut + done, &length, in + done, chunk) != 1)
            throw CryptoError(CryptoError::Case::malformed);
        done += chunk;
    }
}

// Writes the 16-byte tag over all pieces and the context; it belongs after the last update.
void Sealer::finish(char* out)
{
    auto* tag = reinterpret_cast<unsigned char*>(out);
    int length = 0;
    if (EVP_EncryptFinal_ex(m_context->ctx.get(), tag, &length) != 1
        || EVP_CIPHER_CTX_ctrl(m_context->ctx.get(), EVP_CTRL_GCM_GET_TAG, tagSize, tag) != 1)
        throw CryptoError(CryptoError::Case::malformed);
}

struct Opener::Context {
    CipherCtx ctx;
};

// The size is checked before the version byte and nonce are read from the head. A wrong key or
// context goes unnoticed here and shows only in finish.
Opener::Opener(QByteArrayView head, const SymmetricKey& key, QStringView context)
    : m_context(std::make_unique<Context>())
{
    if (head.size() != headSize || head.at(0) != version)
        throw CryptoError(CryptoError::Case::unsupportedVersion);
    const QByteArray aad = associatedData(context);
    m_context->ctx.reset(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!m_context->ctx
        || EVP_DecryptInit_ex2(m_context->ctx.get(), aes256gcm(), key.data(),
               reinterpret_cast<const unsigned char*>(head.data()) + 1, nullptr)
            != 1
        || EVP_DecryptUpdate(m_context->ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
               int(aad.size()))
            != 1)
        throw CryptoError(CryptoError::Case::authenticationFailed);
}

Opener::~Opener() = default;

// The bytes written to out are not yet authenticated; they may be relied on only after finish
// returns without throwing.
void Opener::update(QByteArrayView ciphertext, char* out)
{
    const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
    auto* plain = reinterpret_cast<unsigned char*>(out);
    int length = 0;
    for (qsizetype done = 0; done < ciphertext.size();) {
        const int chunk = int(std::min(sliceSize, ciphertext.size() - done));
        if (EVP_DecryptUpdate(m_context->ctx.get(), plain + done, &length, in + done, chunk) != 1)
            throw CryptoError(CryptoError::Case::authenticationFailed);
        done += chunk;
    }
}

void Opener::finish(QByteArrayView tag)
{
    // The final call wants an output buffer, though GCM has no bytes left to write.
    unsigned char rest[16];
    int length = 0;
    // The size test comes first because OpenSSL reads 16 bytes from the pointer whatever the
    // view's length.
    if (tag.size() != tagSize
        || EVP_CIPHER_CTX_ctrl(m_context->ctx.get(), EVP_CTRL_GCM_SET_TAG, tagSize, const_cast<char*>(tag.data())) != 1
        || EVP_DecryptFinal_ex(m_context->ctx.get(), rest, &length) != 1)
        throw CryptoError(CryptoError::Case::authenticationFailed);
}

} // namespace kestrovalen::Envelope
