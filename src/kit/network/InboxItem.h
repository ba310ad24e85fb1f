#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// One waiting payslip in an employer inbox.
struct InboxItem {
    QString id;
    QString company;
    qint64 size = 0;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static InboxItem fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const InboxItem&, const InboxItem&) = default;
};

} // namespace kestrovalen
