#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The answer to joining an employer.
struct JoinedCompany {
    QString id; // the employer link's id
    QString company;
    std::optional<QString> inboxToken;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static JoinedCompany fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const JoinedCompany&, const JoinedCompany&) = default;
};

} // namespace kestrovalen
