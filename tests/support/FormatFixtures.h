#pragma once

// Known answers of the sealed formats: bytes that the kit sealed once, kept
// under tests/fixtures/formats and opened by the tests. Opening old bytes is
// what a changed label, context or layout breaks, which comparing the kit
// with itself never shows. KESTROVALEN_WRITE_FIXTURES=1 writes them anew,
// for a format changed on purpose only.

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QFile>
#include <QString>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace kestrovalen::test {

// 32 bytes counting up from `first`: the fixed secrets of the fixtures.
inline QByteArray countingBytes(int first)
{
    QByteArray bytes(32, '\0');
    for (int i = 0; i < 32; ++i)
        bytes[i] = char(first + i);
    return bytes;
}

inline QString formatFixturePath(const QString& name)
{
    return QStringLiteral(KESTROVALEN_FIXTURES "/formats/") + name;
}

inline QByteArray formatFixture(const QString& name, const std::function<QByteArray()>& make)
{
    const QString path = formatFixturePath(name);
    if (qEnvironmentVariableIsSet("KESTROVALEN_WRITE_FIXTURES")) {
        QDir().mkpath(QStringLiteral(KESTROVALEN_FIXTURES "/formats"));
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(make()) < 0)
            throw std::runtime_error("cannot write " + path.toStdString());
    }
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing fixture " + path.toStdString());
    return in.readAll();
}

} // namespace kestrovalen::test
