#pragma once

#include <QDateTime>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// One share link as the server lists it.
struct SharedLink {
    QString id;
    qint64 size = 0; // stored size of the sealed share
    QDateTime createdAt;
    QDateTime expiresAt;
    std::optional<qint64> maxViews;
    qint64 views = 0;
    std::optional<QDateTime> revokedAt;
    bool live = false;
    std::optional<QString> url; // without the key, which only the fragment carries

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static SharedLink fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const SharedLink&, const SharedLink&) = default;
};

} // namespace kestrovalen
