// A downloaded share is outside data. The input is opened as it is (the
// envelope refuses it) and sealed first as a bundle, so the bundle reader
// meets every shape: each ends in files or a typed error.
#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Share.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    static const SymmetricKey key = [] {
        SymmetricKey k;
        (void)SymmetricKey::fromBytes(QByteArray(32, '\x2a'), &k);
        return k;
    }();
    static const QString keyText = Base64URL::encode(key.view());
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& ciphertext : { input.toByteArray(), Envelope::seal(input, key, u"share") }) {
        try {
            qint64 total = 0;
            for (const Share::File& file : Share::open(ciphertext, keyText).files)
                total += file.data.size();
            if (total > qint64(size))
                __builtin_trap();
        } catch (const CryptoError&) {
        } catch (const AnswerDecodingError&) {
        }
    }
    return 0;
}
