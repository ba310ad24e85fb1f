#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// Whom an employer invitation comes from and for whom it is meant.
struct CompanyInvitation {
    QString company;
    QString employee;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static CompanyInvitation fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const CompanyInvitation&, const CompanyInvitation&) = default;
};

} // namespace kestrovalen
