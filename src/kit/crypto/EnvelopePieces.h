#pragma once

#include "kit/crypto/Envelope.h"

#include <QUuid>

#include <memory>

namespace kestrovalen {

class FileKey;

namespace Envelope {

// The version byte and the nonce that start every envelope.
inline constexpr qsizetype headSize = 13;
inline constexpr qsizetype tagSize = 16;

// Seals data that arrives in pieces into exactly what seal() makes of it
// whole: head(), then update() for each piece, then the tag from finish().
class Sealer {
public:
    Sealer(const SymmetricKey& key, QStringView context);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;

    [[nodiscard]] QByteArrayView head() const { return QByteArrayView(m_head, headSize); }
    // Writes the piece's ciphertext, as long as the piece, to out.
    void update(QByteArrayView piece, char* out);
    // Writes the tag (tagSize bytes) to out; the sealer is spent afterwards.
    void finish(char* out);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
    char m_head[headSize];
};

// Opens an envelope that arrives in pieces. What update() writes is not yet
// authenticated: callers keep it away from anything that trusts it until
// finish() has accepted the tag. Throws CryptoError as open() does.
class Opener {
public:
    Opener(QByteArrayView head, const SymmetricKey& key, QStringView context);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;

    // Writes the ciphertext's plaintext, as long as the ciphertext, to out.
    void update(QByteArrayView ciphertext, char* out);
    void finish(QByteArrayView tag);

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace Envelope

// A document file's envelope in pieces, as FileKey::seal() makes it and
// FileKey::open() reads it whole.
[[nodiscard]] std::unique_ptr<Envelope::Sealer> fileSealer(const FileKey& key, const QUuid& itemID);
[[nodiscard]] std::unique_ptr<Envelope::Opener> fileOpener(const FileKey& key, QByteArrayView head, const QUuid& itemID);

} // namespace kestrovalen
