/*
 * Runs SHA-256 compression with the x86 SHA instructions, for one stream or two interleaved ones.
 * compress() and compressTwo() both instantiate rounds(), which updates the caller's eight state
 * words in place from whole 64-byte blocks; padding and length are left to the caller. available()
 * must have returned true before either is called.
 */
#include "kit/crypto/Sha256Blocks_p.h"

#include <cstdlib>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kestrovalen::Sha256Blocks {

#if defined(__x86_64__)

namespace {

// Aligned to 16 bytes because _mm_load_si128 reads them four at a time and requires it.
alignas(16) constexpr quint32 roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Streams statements interleaved, each step for every stream before the next
// step. The instructions keep the state as ABEF and CDGH.
template <int streams>
[[gnu::target("sha,sse4.1"), gnu::always_inline]] inline void rounds(
    quint32* const* state, const uchar* const* data, qsizetype blocks)
{
    // Reverses the bytes in each 32-bit word, since SHA-256 reads big-endian words: bytes 61 62 63
    // 80 become 0x61626380.
    const __m128i byteOrder = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    __m128i abef[streams];
    __m128i cdgh[streams];
    for (int s = 0; s < streams; ++s) {
        // The state arrives as words a to h in order; these shuffles regroup it into the layout
        // the round instructions expect.
        const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[s])), 0xB1);
        const __m128i hgfe = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state[s] + 4)), 0x1B);
        abef[s] = _mm_alignr_epi8(dcba, hgfe, 8);
        cdgh[s] = _mm_blend_epi16(hgfe, dcba, 0xF0);
    }
    for (qsizetype block = 0; block < blocks; ++block) {
        __m128i savedAbef[streams];
        __m128i savedCdgh[streams];
        __m128i words[streams][16];
        for (int s = 0; s < streams; ++s) {
            // Each block's result is added to the state from before it, so that state is kept
            // aside.
            savedAbef[s] = abef[s];
            savedCdgh[s] = cdgh[s];
        }
#pragma GCC unroll 16
        // Sixteen steps of four rounds each make the 64 rounds.
        for (int i = 0; i < 16; ++i) {
            const __m128i constants = _mm_load_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * i));
            // Unrolled, or the streams would run one after the other again.
#pragma GCC unroll 4
            for (int s = 0; s < streams; ++s) {
                __m128i* w = words[s];
                // The first four steps load the block's 16 words; later ones compute four new
                // words from the previous sixteen.
                if (i < 4) {
                    const uchar* from = data[s] + 64 * block + 16 * i;
                    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from)), byteOrder);
                } else {
                    // For word t, msg1 combines words t-16 and t-15, the alignr picks t-7, and
                    // msg2 adds the part from t-2. At i = 4, the first new word is 16, built from
                    // words 0, 1, 9 and 14.
                    const __m128i early = _mm_sha256msg1_epu32(w[i - 4], w[i - 3]);
                    w[i] = _mm_sha256msg2_epu32(_mm_add_epi32(early, _mm_alignr_epi8(w[i - 1], w[i - 2], 4)), w[i - 1]);
                }
                __m128i message = _mm_add_epi32(w[i], constants);
                // Two rounds turn the old ABEF into the new CDGH, so the result goes into cdgh and
                // the roles swap; the second call swaps them back.
                cdgh[s] = _mm_sha256rnds2_epu32(cdgh[s], abef[s], message);
                // Moves the upper two words down, as the instruction reads only the lower two.
                message = _mm_shuffle_epi32(message, 0x0E);
                abef[s] = _mm_sha256rnds2_epu32(abef[s], cdgh[s], message);
            }
        }
        for (int s = 0; s < streams; ++s) {
            abef[s] = _mm_add_epi32(abef[s], savedAbef[s]);
            cdgh[s] = _mm_add_epi32(cdgh[s], savedCdgh[s]);
        }
    }
    for (int s = 0; s < streams; ++s) {
        // Undoes the regrouping, so the state is again a to d, then e to h.
        const __m128i feba = _mm_shuffle_epi32(abef[s], 0x1B);
        const __m128i dchg = _mm_shuffle_epi32(cdgh[s], 0xB1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[s]), _mm_blend_epi16(feba, dchg, 0xF0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(state[s] + 4), _mm_alignr_epi8(dchg, feba, 8));
    }
}

bool detect()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // The leaf 1 flags are saved here because the next query overwrites the registers. SSSE3 is
    // needed for the byte shuffle and alignr.
    const bool ssse3 = c & bit_SSSE3;
    const bool sse41 = c & bit_SSE4_1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return ssse3 && sse41 && (b & bit_SHA);
}

} // namespace

bool available()
{
    // Detection runs once, on the first call; initialising a local static is thread-safe.
    static const bool present = detect();
    return present;
}

// The target must match that of rounds(), or it could not be inlined here.
[[gnu::target("sha,sse4.1")]] void compress(quint32* state, const uchar* data, qsizetype blocks)
{
    quint32* const states[1] = { state };
    const uchar* const from[1] = { data };
    rounds<1>(states, from, blocks);
}

[[gnu::target("sha,sse4.1")]] void compressTwo(
    quint32* first, const uchar* firstData, quint32* second, const uchar* secondData, qsizetype blocks)
{
    quint32* const states[2] = { first, second };
    const uchar* const from[2] = { firstData, secondData };
    rounds<2>(states, from, blocks);
}

#else

bool available()
{
    return false;
}

void compress(quint32*, const uchar*, qsizetype)
{
    // Unreachable for callers that honour available(), which is false on this platform.
    std::abort();
}

void compressTwo(quint32*, const uchar*, quint32*, const uchar*, qsizetype)
{
    std::abort();
}

#endif

} // namespace kestrovalen::Sha256Blocks
