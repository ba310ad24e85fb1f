#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The server's state of one item (one document).
struct RemoteItem {
    QString id; // the document UUID as text; the vault skips ids that are no UUID
    qint64 revision = 0;
    std::optional<QString> meta; // the sealed description
    qint64 blobSize = 0;
    std::optional<QString> blobHash; // lower-case hex SHA-256 of the stored blob
    bool deleted = false;
    qint64 updatedAt = 0; // unit left to the server; nothing reads it

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static RemoteItem fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const RemoteItem&, const RemoteItem&) = default;
};

} // namespace kestrovalen
