// The document decoder meets bytes from the state file, sealed descriptions
// and archives. Whatever it accepts must encode to bytes that decode to the
// same record, or a stored archive could not be read back after a save.
#include "kit/core/DecodingError.h"
#include "kit/crypto/CryptoError.h"
#include "kit/model/DocumentCoder.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<Document> document;
    try {
        document = DocumentCoder::decode(bytes);
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    if (document) {
        const QByteArray encoded = DocumentCoder::encode(*document);
        const Document again = DocumentCoder::decode(encoded);
        if (!(again == *document) || DocumentCoder::encode(again) != encoded)
            std::abort();
    }
    try {
        (void)DocumentCoder::decodeList(bytes);
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    return 0;
}
