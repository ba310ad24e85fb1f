/*
 * Pins the theme's colours and checks that the listed symbols can really be drawn. The kind
 * colours are compared with constants, except the one for other, which comes from the application
 * palette. Symbols are rendered to images and judged by their pixels, and an unknown name has to
 * give the same picture as "doc".
 */
#include "app/look/Icons.h"
#include "app/look/Theme.h"

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPixmap>

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(Theme, KindColoursAreFixedExceptOtherWhichFollowsThePalette)
{
    // The palette's own values, in sRGB, opaque.
    const auto rgb = [](double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); };
    // QColor compares its stored 16-bit channels, so the floats must match and not just the 8-bit
    // colour: 0.545 is kept as 35717, while the 8-bit value 139 would be kept as 35723.
    const QColor violet = rgb(0.545, 0.486, 1.0);
    const QColor teal = rgb(0.239, 0.839, 0.776);
    const QColor amber = rgb(1.0, 0.72, 0.35);
    const QColor rose = rgb(1.0, 0.42, 0.52);
    EXPECT_EQ(Theme::violet(), violet);
    EXPECT_EQ(Theme::teal(), teal);
    EXPECT_EQ(Theme::amber(), amber);
    EXPECT_EQ(Theme::rose(), rose);
    const struct {
        DocumentKind::Value kind;
        QColor colour;
    } kinds[] = {
        {DocumentKind::payslip, teal},
        {DocumentKind::invoice, amber},
        {DocumentKind::contract, violet},
        {DocumentKind::insurance, rgb(0.36, 0.62, 1.0)},
        {DocumentKind::tax, rose},
        {DocumentKind::certificate, rgb(0.95, 0.8, 0.3)},
        {DocumentKind::identity, rgb(0.55, 0.8, 0.45)},
    };
    for (const auto& row : kinds) {
        EXPECT_EQ(Theme::color(row.kind), row.colour) << DocumentKind(row.kind).rawValue().toStdString();
        EXPECT_EQ(Theme::color(row.kind).alphaF(), 1.0f);
    }

    const QPalette saved = QApplication::palette();
    QPalette dark = saved;
    // Changed after the theme has been in use, so the new colour must reach other at the next call
    // and leave payslip as it was.
    dark.setColor(QPalette::PlaceholderText, QColor(200, 200, 210));
    QApplication::setPalette(dark);
    EXPECT_EQ(Theme::color(DocumentKind::other), QColor(200, 200, 210));
    EXPECT_EQ(Theme::color(DocumentKind::payslip), teal);
    QApplication::setPalette(saved);
}

TEST(Icons, EverySymbolDrawsInItsColourAndUnknownNamesFallBack)
{
    const QStringList names = Icons::names();
    // An empty list would let the loop below pass without drawing anything. A lower bound leaves
    // room for new symbols.
    ASSERT_GE(names.size(), 80);
    for (const char* name : { "doc.text", "chart.bar.fill", "tray.full", "touchid", "lock", "checkmark.seal.fill",
                              "xmark.circle.fill", "arrow.triangle.2.circlepath", "square.grid.2x2" })
        EXPECT_TRUE(Icons::has(QString::fromLatin1(name))) << name;
    EXPECT_FALSE(Icons::has(QStringLiteral("no.such.symbol")));
    // Names are looked up as they stand: one that contains a path is unknown, even if it ends in a
    // known name.
    EXPECT_FALSE(Icons::has(QStringLiteral("../icons/doc")));

    const QColor rose = Theme::rose();
    for (const QString& name : names) {
        const QImage image = Icons::icon(name, rose).pixmap(48, 48).toImage();
        ASSERT_FALSE(image.isNull()) << qPrintable(name);
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Faint edge pixels lose colour precision when their alpha is multiplied in, so
                // just the nearly opaque ones are compared, with 3 steps allowed for rounding.
                if (pixel.alpha() > 200) {
                    ++inked;
                    // A cut-out never shows as a lighter or darker colour.
                    EXPECT_NEAR(pixel.red(), rose.red(), 3) << qPrintable(name);
                    EXPECT_NEAR(pixel.blue(), rose.blue(), 3) << qPrintable(name);
                }
            }
        }
        // 40 of the 48 * 48 = 2304 pixels are under 2 percent, so even a thin outline passes while
        // an empty drawing fails.
        EXPECT_GT(inked, 40) << qPrintable(name) << " draws nothing";
    }

    // The fallback is the plain document, and the kit's kind symbol names resolve.
    const QImage unknown = Icons::icon(QStringLiteral("no.such.symbol")).pixmap(32, 32).toImage();
    const QImage doc = Icons::icon(QStringLiteral("doc")).pixmap(32, 32).toImage();
    EXPECT_EQ(unknown, doc);
    const QImage viaKit = Icons::icon(DocumentKind(DocumentKind::tax).symbol()).pixmap(32, 32).toImage();
    const QImage viaKind = Icons::icon(DocumentKind::tax).pixmap(32, 32).toImage();
    EXPECT_EQ(viaKit, viaKind);
    // Without this, the equality above would also hold if both lookups had fallen back to the
    // plain document.
    EXPECT_NE(viaKind, doc);
}
