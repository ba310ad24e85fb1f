// A pasted or scanned pairing link is outside text: parsing gives a code or
// nothing, and opening a sealed text ends in a key or a typed error.
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Pairing.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/RecoveryKeyError.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    static const Pairing::Keys keys;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto code = Pairing::parse(text)) {
        if (Pairing::parse(Pairing::url(code->server, code->id, code->publicKey)) != code)
            __builtin_trap();
    }
    try {
        (void)keys.open(text, u"6f1c2a9e-3b4d-4e5f-8a7b-1c2d3e4f5a6b");
    } catch (const Pairing::Failure&) {
    } catch (const CryptoError&) {
    } catch (const RecoveryKeyError&) {
    }
    return 0;
}
