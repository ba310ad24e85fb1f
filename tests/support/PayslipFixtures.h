#pragma once

// The recognised-line fixtures of payslips and forms (tests/fixtures/payslips)
// and what a careful reader takes from each; header-only so that the
// extraction benchmark reads the same files.

#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/TextLine.h"
#include "kit/model/FieldValue.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimeZone>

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

    bool isPayslip() const { return expected.contains(QStringLiteral("values")); }

    // The labels the user taught for the document's employer.
    PayslipExtractor::Learned learned() const
    {
        PayslipExtractor::Learned result;
        const QJsonObject taught = expected.value(QStringLiteral("learned")).toObject();
        for (auto it = taught.constBegin(); it != taught.constEnd(); ++it) {
            for (const QJsonValue& label : it.value().toArray())
                result[*PayslipField::fromRawValue(it.key())].append(label.toString());
        }
        return result;
    }
};

// Values as expected.json writes them: cents and numbers in digits, days as
// yyyy-MM-dd in Berlin, texts as they are.
inline QString berlinDay(const QDateTime& time)
{
    return time.toTimeZone(QTimeZone("Europe/Berlin")).toString(QStringLiteral("yyyy-MM-dd"));
}

inline QString fixtureText(const FieldValue& value)
{
    if (const auto cents = value.cents())
        return QString::number(*cents);
    if (const auto number = value.numberValue())
        return QString::number(*number, 'g', 15);
    if (const auto date = value.dateValue())
        return berlinDay(*date);
    return value.text().value_or(QString());
}

inline QString fixtureText(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString::number(value.toDouble(), 'g', 15);
}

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
