#pragma once

#include <QDateTime>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// Totals a server publishes about itself; no single account shows in them.
struct ServerStats {
    qint64 accounts = 0;
    qint64 documents = 0;
    qint64 usedBytes = 0;
    QDateTime onlineSince;
    double availability = 0; // fraction 0..1 over the last 30 days

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static ServerStats fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const ServerStats&, const ServerStats&) = default;
};

} // namespace kestrovalen
