#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The server's record of the signed-in account.
struct AccountInfo {
    QString id;
    QString wrappedMasterKey;
    qint64 usedBytes = 0;
    qint64 quotaBytes = 0;
    qint64 revision = 0;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static AccountInfo fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

} // namespace kestrovalen
