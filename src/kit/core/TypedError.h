#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace kestrovalen {

// Base of every typed error of the system: each carries one fixed German
// message for the user; what() gives it as UTF-8.
class TypedError : public std::exception {
public:
    explicit TypedError(QString message)
        : m_message(std::move(message))
        , m_utf8(m_message.toUtf8())
    {
    }

    const char* what() const noexcept override { return m_utf8.constData(); }
    const QString& message() const noexcept { return m_message; }

private:
    QString m_message;
    QByteArray m_utf8;
};

} // namespace kestrovalen
