// A wrapped master key from outside: a MasterKey or a CryptoError.
#include "kit/crypto/AccountKeys.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/MasterKey.h"
#include "kit/crypto/RecoveryKey.h"

#include <QString>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const kestrovalen::AccountKeys keys(kestrovalen::RecoveryKey(QByteArray(32, '\x11')));
    try {
        (void)keys.unwrap(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const kestrovalen::CryptoError&) {
    }
    return 0;
}
