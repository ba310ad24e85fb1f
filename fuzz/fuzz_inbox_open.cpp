// An inbox message comes from an employer through a server. The input is
// opened as it is and, sealed as an employer would, as a plaintext, so the
// header reader meets every shape: each ends in a message or a typed error.
#include "kit/core/AnswerDecodingError.h"
#include "kit/core/Base64.h"
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/Envelope.h"
#include "kit/crypto/Hkdf.h"
#include "kit/crypto/InboxKeys.h"
#include "kit/crypto/RecoveryKey.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace kestrovalen;
    static const InboxKeys keys { RecoveryKey(QByteArray(32, '\x33')) };
    static const X25519PrivateKey ephemeral { RecoveryKey(QByteArray(32, '\x44')).key() };
    static const SymmetricKey messageKey = [] {
        SymmetricKey k;
        const QString info = QStringLiteral("inbox|") + Base64URL::encode(ephemeral.publicKey()) + u'|' + Base64URL::encode(keys.publicKey());
        (void)SymmetricKey::fromBytes(Hkdf::sha256(ephemeral.sharedSecret(keys.publicKey())->view(), "kestrovalen-v1", info.toUtf8(), 32), &k);
        return k;
    }();
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    for (const QByteArray& message : { input.toByteArray(), ephemeral.publicKey() + Envelope::seal(input, messageKey, u"inbox") }) {
        try {
            if (keys.open(message).file.size() > qsizetype(size))
                __builtin_trap();
        } catch (const InboxKeys::Failure&) {
        } catch (const CryptoError&) {
        } catch (const AnswerDecodingError&) {
        }
    }
    return 0;
}
