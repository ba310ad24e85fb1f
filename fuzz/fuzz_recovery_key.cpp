// Typed recovery keys and Base32 text: a key, or a RecoveryKeyError.
#include "kit/crypto/Base32.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/RecoveryKeyError.h"

#include <QString>

#include <cstdint>

// One text goes through two decoders, each in its own try block, so a refusal by the first still
// lets the second run. What either accepts must come back equal after encoding and decoding, or
// the run traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const auto key = kestrovalen::RecoveryKey::fromDisplayed(text);
        if (!(kestrovalen::RecoveryKey::fromDisplayed(key.displayed()) == key))
            __builtin_trap();
    } catch (const kestrovalen::RecoveryKeyError&) {
    }
    try {
        const QByteArray bytes = kestrovalen::Base32::decode(text);
        // The bytes are compared, not the text, so the input need not be spelled the way encode
        // writes it.
        if (kestrovalen::Base32::decode(kestrovalen::Base32::encode(bytes)) != bytes)
            __builtin_trap();
    } catch (const kestrovalen::RecoveryKeyError&) {
    }
    return 0;
}
