#pragma once

#include "kit/core/TypedError.h"

#include <QString>

namespace kestrovalen {

// The typed failure of every server call. Callers compare with single cases
// (above all offline, notFound, conflict, gone and unauthorized).
class ServerError : public TypedError {
public:
    enum class Case {
        incompatible,       // carries the server's protocol version
        registrationClosed, // carries the server's message
        http,               // carries status and message
        invalidURL,
        insecure,
        notKestrovalen,
        unauthorized,
        conflict,
        notFound,
        gone,
        quotaExceeded,
        tooLarge,
        offline,
        departed, // carries the account's sealed word of where it went, or nothing
    };

    // The cases without values.
    explicit ServerError(Case errorCase);

    [[nodiscard]] static ServerError incompatible(qint64 version);
    [[nodiscard]] static ServerError registrationClosed(const QString& message);
    [[nodiscard]] static ServerError http(qint64 status, const QString& message);
    // The account moved away from this server or was deleted on it.
    [[nodiscard]] static ServerError departed(const QString& sealedWord);

    Case errorCase() const noexcept { return m_case; }
    // The protocol version of incompatible, the status of http, else 0.
    qint64 number() const noexcept { return m_number; }
    // The server's message of registrationClosed and http, the sealed word
    // of departed, else empty.
    const QString& detail() const noexcept { return m_detail; }

    friend bool operator==(const ServerError& a, const ServerError& b)
    {
        return a.m_case == b.m_case && a.m_number == b.m_number && a.m_detail == b.m_detail;
    }

private:
    ServerError(Case errorCase, qint64 number, QString detail);
    static QString messageFor(Case errorCase, qint64 number, const QString& detail);

    Case m_case;
    qint64 m_number = 0;
    QString m_detail;
};

} // namespace kestrovalen
