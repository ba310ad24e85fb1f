#pragma once


#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen {

// A device-pairing request as the server reports it.
struct PairingRequest {
    QString id;
    QString device;
    QString publicKey; // the new device's X25519 key in unpadded Base64URL
    std::optional<QString> sealed; // the sealed recovery key once approved

    // The code both devices show; absent when publicKey is not Base64URL.
    [[nodiscard]] std::optional<QString> checkCode() const;

    // JSON as the server writes it; fromJson throws AnswerDecodingError.
    [[nodiscard]] static PairingRequest fromJson(QByteArrayView json);
    [[nodiscard]] QByteArray toJson() const;

    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

} // namespace kestrovalen
