#pragma once

#include <QDateTime>

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// One browser that holds read access to the archive.
struct WebKeyInfo {
    QString id;
    QString name; // given at approval
    bool hasPasskey = false;
    QDateTime createdAt;
    std::optional<QDateTime> lastUsedAt;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static WebKeyInfo fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const WebKeyInfo&, const WebKeyInfo&) = default;
};

} // namespace kestrovalen
