// The shared answer decoder against arbitrary server answers: every record
// either decodes whole or fails with AnswerDecodingError.

#include "kit/core/AnswerDecodingError.h"
#include "kit/network/AccountInfo.h"
#include "kit/network/ChangeSet.h"
#include "kit/network/CompanyInvitation.h"
#include "kit/network/DeviceSession.h"
#include "kit/network/InboxItem.h"
#include "kit/network/JoinedCompany.h"
#include "kit/network/KestrovalenUser.h"
#include "kit/network/PairingRequest.h"
#include "kit/network/ServerChoice.h"
#include "kit/network/ServerInfo.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"

#include <cstdint>
#include <cstdlib>

namespace {

// Hands the same bytes to the fromJson of each record type in turn, through one template that asks
// of a Record only fromJson, toJson and an equality operator. The decoding error is caught per
// type, so a refusal by one still lets the next run, while an exception of another type leaves the
// entry point and ends the run.
template <typename Record>
void tryDecode(QByteArrayView bytes)
{
    try {
        const Record record = Record::fromJson(bytes);
        // What decoded must survive its own JSON form unchanged.
        if (!(Record::fromJson(record.toJson()) == record))
            std::abort();
    } catch (const kestrovalen::AnswerDecodingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    // The view borrows the fuzzer's buffer without copying it; no zero byte is promised after the
    // end, so the size alone bounds it.
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    tryDecode<ServerInfo>(bytes);
    tryDecode<AccountInfo>(bytes);
    tryDecode<DeviceSession>(bytes);
    tryDecode<KestrovalenUser>(bytes);
    tryDecode<ChangeSet>(bytes);
    tryDecode<RemoteItem>(bytes);
    tryDecode<PairingRequest>(bytes);
    tryDecode<CompanyInvitation>(bytes);
    tryDecode<JoinedCompany>(bytes);
    tryDecode<InboxItem>(bytes);
    tryDecode<WebKeyInfo>(bytes);
    tryDecode<SharedLink>(bytes);
    tryDecode<ServerChoice>(bytes);
    return 0;
}
