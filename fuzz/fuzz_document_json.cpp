// The document decoder meets bytes from the state file, sealed descriptions
// and archives. Whatever it accepts must encode and decode to the same record.
#include "kit/crypto/CryptoError.h"
#include "kit/model/DecodingError.h"
#include "kit/model/DocumentCoder.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const Document document = DocumentCoder::decode(bytes);
        const QByteArray encoded = DocumentCoder::encode(document);
        const Document again = DocumentCoder::decode(encoded);
        if (DocumentCoder::encode(again) != encoded)
            std::abort();
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    try {
        (void)DocumentCoder::decodeList(bytes);
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    return 0;
}
