#pragma once

// The recognised-line fixtures of payslips and forms (tests/fixtures/payslips),
// the printed payslip layouts (its folder layouts) and what a careful reader
// takes from each; header-only so that the extraction benchmark reads the
// same files.

#include "RecognitionFixtures.h"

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

#include <optional>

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

// Umlauts written as printers without them write them.
inline QString withoutUmlauts(QString text)
{
    static const std::pair<QChar, QLatin1StringView> spellings[] {{u'ä', QLatin1StringView("ae")},
        {u'ö', QLatin1StringView("oe")}, {u'ü', QLatin1StringView("ue")}, {u'Ä', QLatin1StringView("Ae")},
        {u'Ö', QLatin1StringView("Oe")}, {u'Ü', QLatin1StringView("Ue")}};
    for (const auto& [umlaut, ascii] : spellings)
        text.replace(umlaut, ascii);
    return text;
}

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

// A payslip as printed: its pages of placed text, how its scan is made, and
// what a careful reader takes from it ("values" holds only the amounts that
// the page shows).
struct FixtureLayout {
    QString name;
    QList<PlacedPage> pages;
    int dpi = 200;
    double tilt = 0;
    double noise = 0;
    quint32 seed = 0;
    QJsonObject expected;

    QByteArray pdf() const { return layoutPdf(pages); }
    // The pages printed and scanned, as a PDF of images without text.
    QByteArray scan() const
    {
        QList<QImage> images;
        for (qsizetype i = 0; i < pages.size(); ++i)
            images.append(scannedImage(pages[i], dpi, tilt * (i % 2 ? -1 : 1), noise, seed * 16 + quint32(i)));
        return imagePdf(images, dpi);
    }
};

inline QList<FixtureLayout> readFixtureLayouts(const QString& folder)
{
    const QJsonObject expected = readFixtureJson(QDir(folder).filePath(QStringLiteral("expected.json"))).object();
    QList<FixtureLayout> layouts;
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        const QJsonObject file = readFixtureJson(QDir(folder).filePath(it.key() + QStringLiteral(".json"))).object();
        FixtureLayout layout;
        layout.name = it.key();
        layout.expected = it.value().toObject();
        for (const QJsonValue& page : file.value(QStringLiteral("pages")).toArray()) {
            PlacedPage placed;
            for (const QJsonValue& value : page.toArray()) {
                const QJsonObject text = value.toObject();
                const QString align = text.value(QStringLiteral("align")).toString();
                placed.append(PlacedText{text.value(QStringLiteral("text")).toString(),
                                         text.value(QStringLiteral("x")).toDouble(),
                                         text.value(QStringLiteral("y")).toDouble(),
                                         align == QLatin1String("r")   ? Qt::AlignRight
                                             : align == QLatin1String("c") ? Qt::AlignHCenter
                                                                           : Qt::AlignLeft,
                                         text.value(QStringLiteral("size")).toDouble(10)});
            }
            layout.pages.append(placed);
        }
        const QJsonObject scan = file.value(QStringLiteral("scan")).toObject();
        layout.dpi = scan.value(QStringLiteral("dpi")).toInt(200);
        layout.tilt = scan.value(QStringLiteral("tilt")).toDouble();
        layout.noise = scan.value(QStringLiteral("noise")).toDouble();
        layout.seed = quint32(scan.value(QStringLiteral("seed")).toInt());
        layouts.append(layout);
    }
    return layouts;
}

// One payslip field read against what the page shows.
struct FieldCheck {
    PayslipField field;
    std::optional<qint64> expected;
    std::optional<qint64> found;

    bool right() const { return expected == found; }
    bool missing() const { return expected && !found; }
    // A value that differs from the page's, or one where the page has none.
    bool wrong() const { return found && found != expected; }
    bool invented() const { return found && !expected; }
};

inline QList<FieldCheck> checkFields(const PayslipExtractor::Result& result, const QJsonObject& values)
{
    QList<FieldCheck> checks;
    for (const PayslipField field : PayslipField::allCases()) {
        FieldCheck check{field, std::nullopt, std::nullopt};
        if (values.contains(field.rawValue()))
            check.expected = qint64(values.value(field.rawValue()).toDouble());
        if (result.values.contains(field))
            check.found = result.values.value(field).cents;
        checks.append(check);
    }
    return checks;
}

} // namespace kestrovalen::test
