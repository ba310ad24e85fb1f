// Envelope::seal/open of 1 MiB beside raw OpenSSL AES-256-GCM on the same
// bytes in the same process. "speed_vs_raw" is envelope throughput divided
// by raw throughput (goal: at least 0.9).
#include "kit/crypto/Envelope.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>

using namespace kestrovalen;

namespace {

// An int because the EVP update calls take int lengths; both benchmarks process this many bytes on
// each side, so times compare directly.
constexpr int size = 1 << 20;

// Writes the ciphertext and then the 16-byte tag into `out`, which the caller must have sized to
// plain.size() + 16. The nonce stays local, so the result serves timing only.
void rawSeal(const QByteArray& plain, const SymmetricKey& key, const QByteArray& aad, QByteArray& out)
{
    unsigned char nonce[12];
    RAND_bytes(nonce, 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    // A null output pointer feeds the bytes in as associated data: authenticated, not encrypted.
    // It has to come before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_EncryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()), int(plain.size()));
    // GCM adds no padding, so this writes no bytes, but it completes the tag that the next call
    // fetches.
    EVP_EncryptFinal_ex(ctx, o + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
    EVP_CIPHER_CTX_free(ctx);
}

// Expects `cipher` as ciphertext followed by its 16-byte tag, and `out` with room for 16 bytes
// less. False means the tag did not match.
bool rawOpen(const QByteArray& cipher, const unsigned char* nonce, const SymmetricKey& key, const QByteArray& aad, QByteArray& out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce);
    EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size()));
    const qsizetype n = cipher.size() - 16;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    EVP_DecryptUpdate(ctx, o, &len, reinterpret_cast<const unsigned char*>(cipher.data()), int(n));
    // The tag must be set before the final call, which checks it. The cast only satisfies the
    // void* parameter; the bytes are read, not changed.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<char*>(cipher.data() + n));
    const bool ok = EVP_DecryptFinal_ex(ctx, o + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

template <typename F>
double seconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Seal(benchmark::State& state)
{
    const SymmetricKey key = SymmetricKey::random();
    const QByteArray plain = secureRandomBytes(size);
    const QByteArray aad = Envelope::associatedData(u"bench");
    QByteArray raw(size + 16, Qt::Uninitialized);
    double envelopeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        const double e = seconds([&] { benchmark::DoNotOptimize(Envelope::seal(plain, key, u"bench")); });
        rawTotal += seconds([&] { rawSeal(plain, key, aad, raw); benchmark::DoNotOptimize(raw.data()); });
        envelopeTotal += e;
        // Only the envelope's time drives the reported speed; the raw run enters through the ratio
        // alone.
        state.SetIterationTime(e);
    }
    state.SetBytesProcessed(state.iterations() * size);
    // With equal bytes on both sides the throughput ratio is the inverse ratio of times: 0.9 s raw
    // against 1.0 s envelope gives 0.9.
    state.counters["speed_vs_raw"] = rawTotal / envelopeTotal;
}

void BM_Open(benchmark::State& state)
{
    const SymmetricKey key = SymmetricKey::random();
    const QByteArray sealed = Envelope::seal(secureRandomBytes(size), key, u"bench");
    // Must equal what the envelope authenticated for this label, or rawOpen fails on the tag.
    const QByteArray aad = Envelope::associatedData(u"bench");
    // Skips one leading byte and the 12-byte nonce, which rawOpen reads from offset 1. Copied
    // here, outside the timed part.
    const QByteArray cipher = sealed.mid(13);
    QByteArray raw(size, Qt::Uninitialized);
    double envelopeTotal = 0, rawTotal = 0;
    for (auto _ : state) {
        const double e = seconds([&] { benchmark::DoNotOptimize(Envelope::open(sealed, key, u"bench")); });
        rawTotal += seconds([&] {
            if (!rawOpen(cipher, reinterpret_cast<const unsigned char*>(sealed.data() + 1), key, aad, raw))
                state.SkipWithError("raw open failed");
        });
        envelopeTotal += e;
        state.SetIterationTime(e);
    }
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["speed_vs_raw"] = rawTotal / envelopeTotal;
}

} // namespace

// The minimum counts manual time, thus the envelope's share; the raw runs come on top.
BENCHMARK(BM_Seal)->UseManualTime()->MinTime(1.0);
BENCHMARK(BM_Open)->UseManualTime()->MinTime(1.0);
BENCHMARK_MAIN();
