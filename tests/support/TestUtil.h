#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <gtest/gtest.h>

// Printing Qt values in assertion messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QByteArray& b, std::ostream* os) { *os << "0x" << b.toHex().toStdString(); }
QT_END_NAMESPACE

namespace kestrovalen::test {

// Bytes from a hex text, for fixed vectors.
inline QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Noon of a day at home.
inline QDateTime noon(int year, int month, int day)
{
    return QDateTime(QDate(year, month, day), QTime(12, 0), QTimeZone("Europe/Berlin"));
}

// Runs the callable and returns the typed error it throws; fails the test if
// it throws nothing or another type.
template <typename Error, typename F>
Error expectThrow(F&& f)
{
    try {
        f();
    } catch (const Error& error) {
        return error;
    } catch (const std::exception& other) {
        ADD_FAILURE() << "unexpected exception: " << other.what();
        throw;
    }
    ADD_FAILURE() << "no exception thrown";
    throw std::logic_error("no exception thrown");
}

} // namespace kestrovalen::test
