#include "kit/extraction/Period.h"

#include "support/TestUtil.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

TextLine at(const QString& text, double y = 0.1) { return TextLine{text, 0, 0.1, y, 0.5, 0.02}; }

QDateTime berlinNoon(int year, int month)
{
    return QDateTime(QDate(year, month, 1), QTime(12, 0), QTimeZone("Europe/Berlin"));
}

// Lines that vote for nothing, to push later lines past the first 25.
QList<TextLine> filler(int count)
{
    QList<TextLine> lines;
    for (int i = 0; i < count; ++i)
        lines.append(at(QStringLiteral("Position %1").arg(i), 0.3));
    return lines;
}

} // namespace

TEST(PeriodTest, FindsOneMention)
{
    struct Case {
        QString text;
        std::optional<std::pair<int, int>> month;
    };
    const QList<Case> cases{
        {"Abrechnungsmonat: März 2024", std::pair{2024, 3}},
        {"Abrechnungszeitraum 03/2024", std::pair{2024, 3}},
        {"Zeitraum 3 - 2024", std::pair{2024, 3}},
        {"Sept. 2024", std::pair{2024, 9}},
        {"Jänner 2025", std::pair{2025, 1}},
        {"Jaenner 2025", std::pair{2025, 1}},
        {"Mrz 2024", std::pair{2024, 3}},
        {"Maerz 2024", std::pair{2024, 3}},
        {"MAI 2024", std::pair{2024, 5}},
        {"01.2025", std::pair{2025, 1}},
        {"März 1999", std::nullopt},
        {"März 2100", std::nullopt},
        {"13/2024", std::nullopt},
        {"00/2024", std::nullopt},
        {"März.2024", std::nullopt},
        {"15.03.2024", std::nullopt},
        {"Datum 15.\n03.2024", std::nullopt}, // a date broken over two lines
        {"Brutto 3.250,00", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<QDateTime> found = Period::find({at(c.text)});
        if (c.month)
            EXPECT_EQ(found, berlinNoon(c.month->first, c.month->second)) << c.text.toStdString();
        else
            EXPECT_FALSE(found.has_value()) << c.text.toStdString();
    }
    EXPECT_FALSE(Period::find({}).has_value());
}

TEST(PeriodTest, WeighsMentionsByPlace)
{
    // Two low mentions late in the document outweigh one early mid-page mention.
    QList<TextLine> lines{at("Mai 2024", 0.5)};
    lines += filler(30);
    lines += {at("Februar 2024", 0.95), at("Februar 2024", 0.95)};
    EXPECT_EQ(Period::find(lines), berlinNoon(2024, 2));

    // A label line in digits beats a month name at the very top without one,
    // its "für" also as read without its dots or written in ASCII.
    for (const char* label : {"Abrechnung für 04/2024", "Abrechnung fur 04/2024", "ABRECHNUNG FUER 04/2024"}) {
        QList<TextLine> labelled{at("Mai 2024", 0.0), at(QString::fromUtf8(label), 0.05)};
        EXPECT_EQ(Period::find(labelled), berlinNoon(2024, 4)) << label;
    }

    // One line naming the month twice votes twice.
    QList<TextLine> twice{at("Juni 2024", 0.5), at("März 2024 (03/2024)", 0.6)};
    EXPECT_EQ(Period::find(twice), berlinNoon(2024, 3));
}

TEST(PeriodTest, MonthIsFirstDayAtNoonInBerlin)
{
    EXPECT_EQ(Period::date(2024, 3)->toUTC(), QDateTime(QDate(2024, 3, 1), QTime(11, 0), Qt::UTC));
    EXPECT_EQ(Period::date(2024, 7)->toUTC(), QDateTime(QDate(2024, 7, 1), QTime(10, 0), Qt::UTC));
}
