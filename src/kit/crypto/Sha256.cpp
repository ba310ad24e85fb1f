#include "kit/crypto/Sha256.h"

#include "kit/crypto/SecretBytes.h"
#include "kit/crypto/Sha256Blocks_p.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace kestrovalen {

// Where the processor has SHA instructions, our own rounds, which can take
// two digests at once (updateBoth); elsewhere OpenSSL's.
struct Sha256::Context {
    EVP_MD_CTX* ctx = nullptr;
    std::array<quint32, 8> state { 0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
        0x1f83d9ab, 0x5be0cd19 };
    std::array<uchar, 64> pending {};
    qsizetype pendingSize = 0;
    quint64 total = 0;

    ~Context()
    {
        EVP_MD_CTX_free(ctx);
        // What was hashed may be a plain file.
        secureWipe(pending.data(), pending.size());
        secureWipe(state.data(), sizeof(state));
    }

    // Completes the pending block from the front of data, if one is begun;
    // returns what is left of data.
    QByteArrayView lead(QByteArrayView data)
    {
        total += quint64(data.size());
        if (pendingSize == 0)
            return data;
        const qsizetype take = std::min<qsizetype>(64 - pendingSize, data.size());
        std::memcpy(pending.data() + pendingSize, data.data(), size_t(take));
        pendingSize += take;
        if (pendingSize == 64) {
            Sha256Blocks::compress(state.data(), pending.data(), 1);
            pendingSize = 0;
        }
        return data.sliced(take);
    }

    // Whole blocks from the front of data, and the rest into pending, which
    // lead() left empty unless data is empty.
    void absorb(QByteArrayView data)
    {
        const qsizetype blocks = data.size() / 64;
        if (blocks > 0)
            Sha256Blocks::compress(state.data(), reinterpret_cast<const uchar*>(data.data()), blocks);
        const qsizetype rest = data.size() - blocks * 64;
        std::memcpy(pending.data() + pendingSize, data.data() + blocks * 64, size_t(rest));
        pendingSize += rest;
    }
};

Sha256::Sha256()
    : m_context(std::make_unique<Context>())
{
    if (Sha256Blocks::available())
        return;
    m_context->ctx = EVP_MD_CTX_new();
    if (!m_context->ctx || EVP_DigestInit_ex(m_context->ctx, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
}

Sha256::~Sha256() = default;

void Sha256::update(QByteArrayView data)
{
    Context& context = *m_context;
    if (data.isEmpty())
        return;
    if (context.ctx) {
        if (EVP_DigestUpdate(context.ctx, data.data(), size_t(data.size())) != 1)
            throw std::runtime_error("SHA-256 failed");
        return;
    }
    context.absorb(context.lead(data));
}

void Sha256::updateBoth(Sha256& first, QByteArrayView firstData, Sha256& second, QByteArrayView secondData)
{
    Context& a = *first.m_context;
    Context& b = *second.m_context;
    if (a.ctx || b.ctx) {
        first.update(firstData);
        second.update(secondData);
        return;
    }
    firstData = a.lead(firstData);
    secondData = b.lead(secondData);
    // A digest whose pending block is still begun took all of its data.
    const qsizetype blocks = std::min(firstData.size(), secondData.size()) / 64;
    if (blocks > 0) {
        Sha256Blocks::compressTwo(a.state.data(), reinterpret_cast<const uchar*>(firstData.data()), b.state.data(),
            reinterpret_cast<const uchar*>(secondData.data()), blocks);
    }
    a.absorb(firstData.sliced(blocks * 64));
    b.absorb(secondData.sliced(blocks * 64));
}

QByteArray Sha256::finish()
{
    Context& context = *m_context;
    QByteArray digest(32, Qt::Uninitialized);
    if (context.ctx) {
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context.ctx, reinterpret_cast<unsigned char*>(digest.data()), &length) != 1
            || length != 32)
            throw std::runtime_error("SHA-256 failed");
        return digest;
    }
    // A one, zeros up to eight bytes before a block's end, and the length in
    // bits, big-endian.
    const quint64 bits = context.total * 8;
    context.pending[size_t(context.pendingSize++)] = 0x80;
    if (context.pendingSize > 56) {
        std::fill(context.pending.begin() + context.pendingSize, context.pending.end(), uchar(0));
        Sha256Blocks::compress(context.state.data(), context.pending.data(), 1);
        context.pendingSize = 0;
    }
    std::fill(context.pending.begin() + context.pendingSize, context.pending.begin() + 56, uchar(0));
    for (int i = 0; i < 8; ++i)
        context.pending[size_t(63 - i)] = uchar(bits >> (8 * i));
    Sha256Blocks::compress(context.state.data(), context.pending.data(), 1);
    context.pendingSize = 0;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = char(context.state[size_t(i)] >> (24 - 8 * j));
    }
    return digest;
}

QByteArray Sha256::hash(QByteArrayView data)
{
    Sha256 sha;
    sha.update(data);
    return sha.finish();
}

QString Sha256::hex(QByteArrayView data)
{
    return QString::fromLatin1(hash(data).toHex());
}

} // namespace kestrovalen
