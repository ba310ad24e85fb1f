// Opening arbitrary bytes must end in a plaintext or a CryptoError, nothing else.
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const kestrovalen::SymmetricKey key = [] {
        kestrovalen::SymmetricKey k;
        (void)kestrovalen::SymmetricKey::fromBytes(QByteArray(32, '\x07'), &k);
        return k;
    }();
    try {
        (void)kestrovalen::Envelope::open(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)), key, u"fuzz");
    } catch (const kestrovalen::CryptoError&) {
    }
    return 0;
}
