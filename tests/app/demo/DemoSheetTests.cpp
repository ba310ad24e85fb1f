/*
 * Checks the page image that Demo::demoSheet draws from a list of text lines: size and format,
 * paper colour, bars, text placement and PNG export. Each test renders its own page and probes
 * pixels, so no state passes between tests. Bars and paper are compared exactly, while text is
 * only located by how dark its pixels are, so the exact glyph shapes do not matter.
 */
#include "app/model/Demo.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace kestrovalen;

namespace {

constexpr QRgb paper = 0xfff7f7f7; // grey 0.97
constexpr QRgb barGrey = 0xff8c8c8c; // grey 0.55

// The rows [top, bottom] holding dark ink, or {-1, -1}.
std::pair<int, int> inkRows(const QImage& page, int from, int to)
{
    // One dark pixel is enough for a row, so the scan leaves it early. Bars (grey 140) and paper
    // (grey 247) lie above the limit of 100 and are not counted.
    int top = -1;
    int bottom = -1;
    for (int y = from; y <= to; ++y) {
        for (int x = 0; x < page.width(); ++x) {
            if (qGray(page.pixel(x, y)) < 100) {
                if (top < 0)
                    top = y;
                bottom = y;
                break;
            }
        }
    }
    return { top, bottom };
}

} // namespace

TEST(DemoSheet, IsAnA4PageAt150DpiOnGreyPaper)
{
    const QImage page = Demo::demoSheet({ "Lohnabrechnung", "Musterwerk Maschinenbau GmbH", "Mai 2026" });
    EXPECT_EQ(page.size(), QSize(1240, 1754));
    EXPECT_EQ(page.format(), QImage::Format_RGB32);
    for (const QPoint corner : { QPoint(0, 0), QPoint(1239, 0), QPoint(0, 1753), QPoint(1239, 1753), QPoint(620, 1500) })
        EXPECT_EQ(page.pixel(corner), paper) << corner.x() << "," << corner.y();
}

TEST(DemoSheet, DrawsFourteenBarsOfFixedWidths)
{
    const QImage page = Demo::demoSheet({ "Lohnabrechnung", "Musterwerk Maschinenbau GmbH", "Mai 2026" });
    // The widths follow 300 + (97 * k) % 600: k = 7 gives 679 % 600 = 79, so 379.
    const int widths[14] = { 300, 397, 494, 591, 688, 785, 882, 379, 476, 573, 670, 767, 864, 361 };
    for (int k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        // Lower edge at 1234 - 60k from the bottom, 14 pixels high.
        const int top = 1754 - (1234 - 60 * k) - 14;
        // Both ends are inclusive: bar 0 covers rows 506 to 519 and columns 110 to 409.
        const int right = 110 + widths[k] - 1;
        EXPECT_EQ(page.pixel(110, top), barGrey);
        EXPECT_EQ(page.pixel(right, top + 13), barGrey);
        EXPECT_EQ(page.pixel(109, top + 7), paper);
        EXPECT_EQ(page.pixel(right + 1, top + 7), paper);
        // Column 200 lies inside even the narrowest bar, so these two probes test the gaps above
        // and below it.
        EXPECT_EQ(page.pixel(200, top - 1), paper);
        EXPECT_EQ(page.pixel(200, top + 14), paper);
    }
}

TEST(DemoSheet, SetsTheHeadingLargerAndEachLine60PixelsLower)
{
    const QImage page = Demo::demoSheet({ "Hxg", "Hxg", "Hxg" });
    // Line i's box ends 1604 - 60i from the bottom: rows 150, 210, 270.
    const auto heading = inkRows(page, 100, 150);
    const auto second = inkRows(page, 151, 210);
    const auto third = inkRows(page, 211, 270);
    EXPECT_EQ(inkRows(page, 271, 505), std::make_pair(-1, -1));
    // A missing line yields -1 for both rows, and two missing lines would pass the equal-height
    // check below as 0 == 0.
    ASSERT_GE(heading.first, 0);
    ASSERT_GE(second.first, 0);
    ASSERT_GE(third.first, 0);
    EXPECT_GT(heading.second - heading.first, second.second - second.first);
    EXPECT_EQ(third.first - second.first, 60);
    EXPECT_EQ(third.second - third.first, second.second - second.first);
    // Lines start at x 110.
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 108; ++x)
            ASSERT_EQ(page.pixel(x, y), paper) << x << "," << y;
    }
}

TEST(DemoSheet, StaysBlankWithoutLines)
{
    // QImage compares size and format as well as pixels, so the expected page needs all three.
    // Without lines the bars are absent too.
    QImage blank(1240, 1754, QImage::Format_RGB32);
    blank.fill(paper);
    EXPECT_EQ(Demo::demoSheet({}), blank);
}

TEST(DemoSheet, SavesAsPng)
{
    // KESTROVALEN_SHOTS keeps the picture for a look.
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString path = QDir(qEnvironmentVariable("KESTROVALEN_SHOTS", temporary.path())).absoluteFilePath("demo-sheet.png");
    EXPECT_TRUE(Demo::demoSheet({ "Lohnabrechnung Mai 2026", "Musterwerk Maschinenbau GmbH", "Personalnummer 4711" })
                    .save(path, "PNG"));
    const QImage back(path);
    EXPECT_EQ(back.size(), QSize(1240, 1754));
    EXPECT_EQ(back.pixel(110, 506), barGrey);
}
