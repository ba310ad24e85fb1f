#pragma once

// The recognised-line fixtures of payslips and forms (tests/fixtures/payslips)
// and what a careful reader takes from each; header-only so that the
// extraction benchmark reads the same files.

#include "kit/extraction/TextLine.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <stdexcept>

namespace kestrovalen::test {

inline QJsonDocument readFixtureJson(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("fixture missing: " + path.toStdString());
    return QJsonDocument::fromJson(file.readAll());
}

inline QList<TextLine> readFixtureLines(const QString& path)
{
    QList<TextLine> lines;
    for (const QJsonValue& value : readFixtureJson(path).array())
        lines.append(TextLine::fromJson(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact)));
    return lines;
}

struct FixtureDocument {
    QString name;
    QList<TextLine> lines;
    QJsonObject expected;
};

// Every fixture of the folder with its expectations, in name order.
inline QList<FixtureDocument> readFixtureDocuments(const QString& folder)
{
    const QJsonObject expected = readFixtureJson(QDir(folder).filePath(QStringLiteral("expected.json"))).object();
    QList<FixtureDocument> documents;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        documents.append({it.key(), readFixtureLines(QDir(folder).filePath(it.key())), it.value().toObject()});
    return documents;
}

} // namespace kestrovalen::test
