#pragma once

#include "kit/crypto/SecretBytes.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

namespace kestrovalen {

// Documents shared through an expiring link: the files and a note packed into
// one bundle, sealed under a fresh key that travels only in the link's
// fragment.
namespace Share {

struct File {
    QString name;
    QString type; // media type
    QByteArray data;

    friend bool operator==(const File&, const File&) = default;
};

struct Sealed {
    QByteArray ciphertext; // the envelope, uploaded as it is
    QString key;           // Base64URL of the 32 key bytes, 43 characters
};

struct Header {
    struct Entry {
        QString name;
        QString type;
        qint64 size = 0;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    qint64 v = 1;
    std::optional<QString> note;
    std::vector<Entry> files;

    friend bool operator==(const Header&, const Header&) = default;
};

struct Opened {
    std::optional<QString> note;
    std::vector<File> files;
};

// Header length (4 bytes, big-endian), the header JSON, then every file's
// bytes in order. An empty note is left out.
[[nodiscard]] QByteArray bundle(const std::vector<File>& files, const std::optional<QString>& note);
[[nodiscard]] Sealed seal(const std::vector<File>& files, const std::optional<QString>& note, const SymmetricKey& key);
// Throws CryptoError::malformed for a bad key text or a bundle that does not
// hold what its header announces, the envelope's CryptoError for a wrong key
// or changed bytes, and AnswerDecodingError for an unreadable header.
[[nodiscard]] Opened open(QByteArrayView ciphertext, QStringView key);

// Share::watermark, the page stamp, lives with the PDF code in
// "kit/extraction/ShareWatermark.h".

} // namespace Share

} // namespace kestrovalen
