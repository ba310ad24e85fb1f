#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// The signed-in user of the account service.
struct KestrovalenUser {
    QString email;
    QString name;
    bool verified = false;
    std::optional<QString> vaultId;       // the archive account id, compared without case
    std::optional<QString> avatarVersion; // present when the user has a picture

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static KestrovalenUser fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const KestrovalenUser&, const KestrovalenUser&) = default;
};

} // namespace kestrovalen
