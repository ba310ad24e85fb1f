// The vault's state and the account file are read back at every start; a
// state that decodes must save to bytes that decode to the same state, or a
// save would change what the user has.
#include "kit/core/DecodingError.h"
#include "kit/crypto/CryptoError.h"
#include "kit/storage/AccountRecord.h"
#include "kit/storage/Vault.h"

#include <cstdint>
#include <cstdlib>
#include <optional>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    std::optional<Vault::LocalState> state;
    try {
        state = Vault::LocalState::fromJson(bytes);
    } catch (const DecodingError&) {
    } catch (const CryptoError&) {
    }
    if (state) {
        Vault::LocalState::EncodedEntries encoded;
        const QByteArray saved = state->toJson(&encoded);
        const Vault::LocalState again = Vault::LocalState::fromJson(saved);
        if (!(again == *state) || again.toJson(&encoded) != saved)
            std::abort();
    }
    try {
        const AccountRecord record = AccountRecord::fromJson(bytes);
        if (!(AccountRecord::fromJson(record.toJson()) == record))
            std::abort();
    } catch (const DecodingError&) {
    }
    return 0;
}
