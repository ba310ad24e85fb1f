// A pasted browser link is outside text: it parses to a whole request or to
// nothing, and a parsed request always has a check code.
#include "kit/crypto/WebVault.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    if (const auto request = WebVault::parse(text)) {
        if (request->exchangeKey.size() != 32 || request->webPublicKey.size() != 32 || request->id != request->id.toLower()
            || WebVault::checkCode(*request).size() != 7)
            __builtin_trap();
    }
    return 0;
}
