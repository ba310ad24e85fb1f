// The review sheet's decisions, as tables.
#include "app/import/AmountChip.h"
#include "app/import/PageWithAmounts.h"
#include "app/import/ReviewDecisions.h"
#include "app/look/Theme.h"

#include <QImage>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// The numbers after the text and the zero are left, top, width and height as fractions of the
// page. Only the top varies, so lines made here differ by their text and height on the page.
TextLine line(const QString& text, double y = 0.5)
{
    return TextLine {text, 0, 0.1, y, 0.5, 0.02};
}

// An amount without evidence, which counts as read by the extractor unless the caller names
// another source.
Field money(qint64 cents, FieldSource source = FieldSource::extracted)
{
    return Field {FieldValue::money(cents), source, std::nullopt};
}

// Gives every listed field the same 1,00. Callers only care which keys are present, since an
// absent key is what makes a field empty.
QMap<QString, Field> entries(const QList<PayslipField>& fields)
{
    QMap<QString, Field> out;
    for (const PayslipField field : fields)
        out.insert(field.rawValue(), money(100));
    return out;
}

// Returns nullopt for a line that is not in the hash. QHash::value() would return a
// default-constructed field instead, and a missing line could then pass for a marked one.
std::optional<PayslipField> fieldOf(const QHash<TextLine, PayslipField>& used, const TextLine& line)
{
    const auto found = used.constFind(line);
    return found == used.constEnd() ? std::nullopt : std::optional(*found);
}

} // namespace

TEST(ReviewDecisions, FilesStillReadAreNamedUnderTheHint)
{
    // The second name has a comma, a colon and several dots, and it has to appear in the hint
    // unchanged.
    const struct {
        QString name;
        QString line;
    } rows[] {
        {QStringLiteral("Handbuch.pdf"), QStringLiteral("„Handbuch.pdf“ wird noch gelesen …")},
        {QStringLiteral("Scan 14.12.26, 22:24"), QStringLiteral("„Scan 14.12.26, 22:24“ wird noch gelesen …")},
    };
    for (const auto& row : rows)
        EXPECT_EQ(review::stillRead(row.name), row.line) << row.name.toStdString();
}

TEST(ReviewDecisions, HeaderTextsFollowTheRunAndTheActiveField)
{
    // The position shown is reviewed + 1 and the total is reviewed + drafts + pending. With 2
    // reviewed, 1 draft and 1 pending that gives "3 von 4". A total of one shows no badge at all.
    struct Row {
        qint64 reviewed, drafts, pending;
        std::optional<QString> badge;
        QString primary;
        QString discardAll;
    };
    const QList<Row> rows {
        {0, 1, 0, std::nullopt, QStringLiteral("Verschlüsselt sichern"), QStringLiteral("Alle 1 verwerfen")},
        {0, 3, 0, QStringLiteral("1 von 3"), QStringLiteral("Sichern und weiter"), QStringLiteral("Alle 3 verwerfen")},
        {1, 2, 0, QStringLiteral("2 von 3"), QStringLiteral("Sichern und weiter"), QStringLiteral("Alle 3 verwerfen")},
        // Pending imports count: one draft and one still being read make two.
        {0, 1, 1, QStringLiteral("1 von 2"), QStringLiteral("Sichern und weiter"), QStringLiteral("Alle 2 verwerfen")},
        // The last of a run: nothing follows it.
        {2, 1, 0, QStringLiteral("3 von 3"), QStringLiteral("Verschlüsselt sichern"), QStringLiteral("Alle 3 verwerfen")},
        {2, 1, 1, QStringLiteral("3 von 4"), QStringLiteral("Sichern und weiter"), QStringLiteral("Alle 4 verwerfen")},
    };
    for (const Row& row : rows) {
        const qint64 total = review::total(row.reviewed, row.drafts, row.pending);
        EXPECT_EQ(review::badge(row.reviewed, total), row.badge) << row.reviewed << row.drafts << row.pending;
        // The button title depends on what is still to come, not on what was reviewed. One draft
        // with nothing pending gets the final title even as the third of three.
        EXPECT_EQ(review::primaryTitle(row.drafts, row.pending), row.primary);
        EXPECT_EQ(review::discardAllTitle(total), row.discardAll);
    }

    // An invoice has no amounts to pick, so the active field passed here must not change its hint.
    EXPECT_EQ(review::hint(DocumentKind::invoice, PayslipField::net, true),
        QStringLiteral("Kestrovalen hat den Text erkannt. Passe Art, Titel und Datum bei Bedarf an."));
    // Without any text there is nothing to click on, so a payslip gets the same hint as an
    // invoice.
    for (const DocumentKind kind : {DocumentKind(DocumentKind::invoice), DocumentKind(DocumentKind::payslip)})
        EXPECT_EQ(review::hint(kind, std::nullopt, false),
            QStringLiteral("Kestrovalen hat keinen Text gefunden. Gib Art, Titel und Datum selbst an."));
    EXPECT_EQ(review::hint(DocumentKind::payslip, std::nullopt, true),
        QStringLiteral(
            "Wähle rechts ein Feld und klicke den passenden Betrag auf der Seite an. Kestrovalen merkt sich das."));
    // For a payslip with text, an active field replaces the general hint with one that names that
    // field.
    EXPECT_EQ(review::hint(DocumentKind::payslip, PayslipField::net, true),
        QStringLiteral("Klicke auf der Seite auf den Betrag für „Nettoverdienst“."));
}

TEST(ReviewDecisions, SaveAllWaitsForPendingImportsAndRunningSaves)
{
    // Either condition alone disables the button, but only pending imports change the tooltip. A
    // running save with nothing pending leaves the button disabled with its usual text.
    struct Row {
        bool saving;
        qint64 pending;
        bool enabled;
        QString toolTip;
    };
    const QString ready
        = QStringLiteral("Speichert dieses und alle folgenden Dokumente so, wie Kestrovalen sie erkannt hat");
    const QString wait = QStringLiteral("Warte, bis alle Seiten gelesen sind");
    for (const Row& row : QList<Row> {{false, 0, true, ready}, {true, 0, false, ready}, {false, 1, false, wait},
             {true, 2, false, wait}}) {
        EXPECT_EQ(review::saveAllEnabled(row.saving, row.pending), row.enabled) << row.saving << row.pending;
        EXPECT_EQ(review::saveAllToolTip(row.pending), row.toolTip);
    }
}

TEST(ReviewDecisions, NextFieldWalksOnlyThroughEmptyFieldsAfterTheActiveOne)
{
    using F = PayslipField;
    // "present" lists the fields that already have a value. The expected result is the first field
    // after "active", in field order, that is not among them.
    struct Row {
        F active;
        QList<F> present;
        std::optional<PayslipField> next;
    };
    // With gross active, the eight filled fields after it are skipped and net is the first empty
    // one.
    const QList<F> allButNetAndPayout {F::gross, F::taxableGross, F::incomeTax, F::solidarity, F::churchTax, F::health,
        F::pension, F::unemployment, F::care};
    const QList<Row> rows {
        {F::gross, allButNetAndPayout, F::net},
        {F::payout, allButNetAndPayout + QList<F> {F::payout}, std::nullopt},
        {F::net, {F::net}, F::payout},
        // No wrap-around: gross is empty but comes before.
        {F::care, {F::care, F::net, F::payout}, std::nullopt},
        {F::gross, {}, F::taxableGross},
    };
    for (const Row& row : rows)
        EXPECT_EQ(review::nextField(row.active, entries(row.present)), row.next) << row.active.rawValue().toStdString();
}

TEST(ReviewDecisions, AssigningStoresTheUsersAmountWithItsLine)
{
    // Starts with an extracted net of 5 cents, to show that the user's pick replaces an existing
    // entry rather than only filling an empty one.
    QMap<QString, Field> fields {{QStringLiteral("net"), money(5)}};
    const TextLine picked = line(QStringLiteral("Verbleibt 2.702,50"));
    fields = review::assigned(fields, PayslipField::net, picked, 270250);
    // The whole entry is compared: the amount in cents, the user as its source, and the full text
    // of the line as evidence, not just the part with the amount.
    EXPECT_EQ(fields.value(QStringLiteral("net")),
        (Field {FieldValue::money(270250), FieldSource::user, QStringLiteral("Verbleibt 2.702,50")}));
    // Choosing the active field again clears the choice, choosing another switches to it, and with
    // none active the chosen one becomes active.
    EXPECT_EQ(review::toggled(PayslipField::net, PayslipField::net), std::nullopt);
    EXPECT_EQ(review::toggled(PayslipField::net, PayslipField::gross), PayslipField::gross);
    EXPECT_EQ(review::toggled(std::nullopt, PayslipField::gross), PayslipField::gross);
}

TEST(ReviewDecisions, UsedLinesAreTheCandidatesWhoseAmountTheDocumentStillHolds)
{
    const TextLine grossLine = line(QStringLiteral("Gesamtbrutto 4.250,00"), 0.2);
    // Net and payout share this line and the same amount, so both are candidates for marking it.
    const TextLine netLine = line(QStringLiteral("Netto 2.702,50 Auszahlung 2.702,50"), 0.4);
    PayslipExtractor::Result reading;
    reading.values.insert(PayslipField::gross, {425000, QStringLiteral("gesamtbrutto"), grossLine, 10, false});
    reading.values.insert(PayslipField::net, {270250, QStringLiteral("netto"), netLine, 10, false});
    reading.values.insert(PayslipField::payout, {270250, QStringLiteral("auszahlung"), netLine, 10, false});
    ImportDraft draft;
    EXPECT_TRUE(review::usedLines(draft).isEmpty()) << "no reading, nothing used";
    draft.extraction = reading;
    // Taking the fields from the reading itself makes document and reading agree, so every
    // candidate counts at first.
    draft.document.fields = reading.fields();
    auto used = review::usedLines(draft);
    // Three values on two lines give two entries, because the hash is keyed by line.
    EXPECT_EQ(used.size(), 2);
    EXPECT_EQ(fieldOf(used, grossLine), PayslipField::gross);
    // Two fields on one line: the line is marked once, for the first in field order.
    EXPECT_EQ(fieldOf(used, netLine), PayslipField::net);

    // A changed value no longer marks its line; a cleared one neither.
    draft.document.fields.insert(QStringLiteral("gross"), money(1, FieldSource::user));
    // Gross is now 1 cent while the reading says 425000, so its line drops out. With net gone,
    // payout still holds 270250 on the shared line, so that line stays marked and passes to
    // payout.
    draft.document.fields.remove(QStringLiteral("net"));
    used = review::usedLines(draft);
    EXPECT_FALSE(used.contains(grossLine));
    EXPECT_EQ(fieldOf(used, netLine), PayslipField::payout);
}

TEST(ReviewDecisions, KindChangeReextractsOnlyAPayslipWithoutReading)
{
    ImportDraft draft;
    draft.document.kind = DocumentKind::payslip;
    // The first argument is the kind before the change; the draft already carries the new one.
    // Here an invoice has become a payslip that was never read.
    EXPECT_TRUE(review::needsReextraction(DocumentKind::invoice, draft));
    EXPECT_FALSE(review::needsReextraction(DocumentKind::payslip, draft)) << "no change of kind";
    // Even an empty result counts as a reading, so changing the kind back and forth does not start
    // another one.
    draft.extraction = PayslipExtractor::Result {};
    EXPECT_FALSE(review::needsReextraction(DocumentKind::invoice, draft)) << "a reading exists";
    draft.extraction.reset();
    // No reading is needed when the new kind is not a payslip, although the draft has none.
    draft.document.kind = DocumentKind::tax;
    EXPECT_FALSE(review::needsReextraction(DocumentKind::payslip, draft));
}

TEST(ReviewDecisions, PagesFitCentredAndChipsKeepAMinimumSize)
{
    // The scale is the smaller of the two side ratios, and the space left over is split evenly. An
    // image of 300 × 400 in 1000 × 800 is scaled by min(3.33, 2) = 2 to 600 × 800, with (1000 -
    // 600) / 2 = 200 on the left. An image of 0.5 × 0 in 600 × 800 is scaled by min(600 / 1, 800 /
    // 1) = 600 to 300 × 0.
    struct Fit {
        QSizeF space, image;
        QRectF page;
    };
    const QList<Fit> fits {
        {{600, 800}, {300, 400}, {0, 0, 600, 800}},
        {{1000, 800}, {300, 400}, {200, 0, 600, 800}},
        {{600, 1000}, {300, 400}, {0, 100, 600, 800}},
        // A side of one point or less divides by one, never by zero.
        {{600, 800}, {0, 400}, {300, 0, 0, 800}},
        {{600, 800}, {0.5, 0}, {150, 400, 300, 0}},
    };
    for (const Fit& fit : fits)
        EXPECT_EQ(review::fittedPage(fit.space, fit.image), fit.page) << fit.image.width() << "x" << fit.image.height();

    // The page does not start at the origin, so a chip that forgets the page's offset fails the
    // checks below.
    const QRectF page(10, 20, 500, 1000);
    const TextLine wide {QStringLiteral("Netto 2.702,50"), 0, 0.1, 0.5, 0.5, 0.02};
    // Eight of fourteen characters, starting at 6/14 of the line.
    const QRectF chip = review::chipRect(wide, 6.0 / 14, 8, page);
    // Every character is taken as equally wide. The left edge is (0.1 + 0.5 × 6/14) × 500 + 10 =
    // 167.14, less 3 points of padding, which gives 164.14.
    EXPECT_NEAR(chip.left(), (0.1 + 0.5 * 6 / 14) * 500 + 10 - 3, 1e-9);
    EXPECT_NEAR(chip.top(), 0.5 * 1000 + 20 - 2, 1e-9);
    // The padding applies on both sides: 3 points left and right add 6 to the width, 2 points
    // above and below add 4 to the height.
    EXPECT_NEAR(chip.width(), 0.5 * 8 / 14 * 500 + 6, 1e-9);
    EXPECT_NEAR(chip.height(), 0.02 * 1000 + 4, 1e-9);
    // With padding this would be only 11 × 5 points (0.01 × 500 + 6 and 0.001 × 1000 + 4), so both
    // sides are raised to the minimum of 34 × 16.
    const TextLine tiny {QStringLiteral("1,00"), 0, 0.1, 0.5, 0.01, 0.001};
    EXPECT_EQ(review::chipRect(tiny, 0, 4, page).size(), QSizeF(34, 16));
    EXPECT_EQ(review::chipRect(TextLine {}, 0, 0, page).size(), QSizeF(34, 16)) << "an empty text counts as one";
}

// A used line's badge names its field beside the amount, never over it: on
// a small page with lines close together, two amounts on one line and one
// amount right at the page's top.
TEST(ReviewDecisions, BadgesLeaveTheirAmountsUncovered)
{
    // The first line starts at the very top, so there is no room above it for a badge. The second
    // begins only 0.01 of the page height below the end of the first.
    const QList<TextLine> lines {
        TextLine {QStringLiteral("Lohnsteuer 412,00 4.944,00"), 0, 0.1, 0.0, 0.8, 0.02},
        TextLine {QStringLiteral("Kirchensteuer 37,08"), 0, 0.1, 0.03, 0.8, 0.02},
        TextLine {QStringLiteral("Auszahlung 3.458,42"), 0, 0.1, 0.5, 0.8, 0.02},
    };
    const QHash<TextLine, PayslipField> used {
        {lines.at(0), PayslipField::incomeTax}, {lines.at(1), PayslipField::churchTax}, {lines.at(2), PayslipField::payout}};
    // The image can stay blank because the amounts come from the lines passed in, not from its
    // pixels.
    QImage image(420, 594, QImage::Format_RGB32);
    image.fill(Qt::white);
    PageWithAmounts page(image, lines, used, true, {});
    page.resize(460, 634);
    const QList<AmountChip*> chips = page.chips();
    // Three lines but four chips, since each amount gets its own and the first line has two.
    ASSERT_EQ(chips.size(), 4);
    for (const AmountChip* chip : chips) {
        SCOPED_TRACE(chip->accessibleName().toStdString());
        ASSERT_TRUE(chip->badge().has_value());
        // A badge is also tested against the face of its own chip. Only the comparison of badges
        // has to leave the chip itself out, because a badge would intersect itself.
        for (const AmountChip* other : chips) {
            EXPECT_FALSE(chip->badge()->intersects(other->face()));
            if (other != chip) {
                EXPECT_FALSE(chip->badge()->intersects(*other->badge()));
            }
        }
        // Drawn within the chip, so it is seen and clicks on it pick.
        EXPECT_TRUE(QRectF(chip->geometry()).contains(*chip->badge()));
    }

    // Nor the words of the lines just above and below, where it fits beside.
    const QList<TextLine> dense {
        TextLine {QStringLiteral("Angaben zur Lohnsteuer wie folgt"), 0, 0.1, 0.2, 0.3, 0.02},
        TextLine {QStringLiteral("Lohnsteuer 612,41"), 0, 0.1, 0.225, 0.3, 0.02},
        TextLine {QStringLiteral("Solidaritätszuschlag entfällt"), 0, 0.1, 0.25, 0.3, 0.02},
    };
    PageWithAmounts densePage(image, dense, {{dense.at(1), PayslipField::incomeTax}}, true, {});
    densePage.resize(460, 634);
    // Shown, so that the chips are placed at that size.
    densePage.show();
    ASSERT_EQ(densePage.chips().size(), 1);
    const std::optional<QRectF> badge = densePage.chips().constFirst()->badge();
    ASSERT_TRUE(badge.has_value());
    // A range from 0 over the whole text gives the padded box of the complete line. The badge
    // therefore has to clear the words on its own line as well as those of its neighbours.
    for (const TextLine& line : dense) {
        SCOPED_TRACE(line.text.toStdString());
        EXPECT_FALSE(badge->intersects(review::chipRect(line, 0, line.text.size(), densePage.pageRect())));
    }
}

// A payslip with this month's and the year's column, every line used, on
// the page as small as the review sheet shows it on a 1280 × 720 screen:
// no badge sits on an amount, nor on another badge ("LSt" over the last
// digit of "5.302,00").
TEST(ReviewDecisions, OnASmallDensePageNoBadgeCoversAnAmount)
{
    // In field order, one line for each, so the loop below gives every line its own field.
    const QList<PayslipField> fields {PayslipField::gross, PayslipField::taxableGross, PayslipField::incomeTax,
        PayslipField::solidarity, PayslipField::churchTax, PayslipField::health, PayslipField::pension,
        PayslipField::unemployment, PayslipField::care, PayslipField::net, PayslipField::payout};
    QList<TextLine> lines;
    QHash<TextLine, PayslipField> used;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        // Lines are 0.018 high and start 0.024 apart, which leaves a gap of only 0.006 of the page
        // height. The first reads "Posten 1 600,41 5.302,00". The running numbers make each text
        // different, so no two lines share an entry in the hash.
        const TextLine line {QStringLiteral("Posten %1 %2,41 5.302,00").arg(i + 1).arg(600 + i), 0, 0.1,
            0.3 + 0.024 * double(i), 0.8, 0.018};
        lines << line;
        used.insert(line, fields.at(i));
    }
    QImage image(420, 594, QImage::Format_RGB32);
    image.fill(Qt::white);
    PageWithAmounts page(image, lines, used, true, {});
    page.resize(756, 553);
    page.show();
    const QList<AmountChip*> chips = page.chips();
    // Two amounts on each of the eleven lines make 22 chips. The item number after "Posten" must
    // not become one.
    ASSERT_EQ(chips.size(), 2 * fields.size());
    for (const AmountChip* chip : chips) {
        SCOPED_TRACE(chip->accessibleName().toStdString());
        ASSERT_TRUE(chip->badge().has_value());
        // Here the badge is checked against the whole page widget, so that none is cut off at an
        // edge.
        EXPECT_TRUE(QRectF(page.rect()).contains(*chip->badge()));
        for (const AmountChip* other : chips) {
            EXPECT_FALSE(chip->badge()->intersects(other->face())) << other->accessibleName().toStdString();
            if (other != chip) {
                EXPECT_FALSE(chip->badge()->intersects(*other->badge())) << other->accessibleName().toStdString();
            }
        }
    }
}

TEST(ReviewDecisions, ChipColoursFirstMatchingRowWins)
{
    // Takes the colour by value, so the theme colour passed in keeps its own alpha. The expected
    // colours are built with setAlphaF() because QColor compares the alpha it has stored, after
    // rounding.
    auto alpha = [](QColor c, double a) {
        c.setAlphaF(float(a));
        return c;
    };
    const QColor violet = Theme::violet();
    const QColor teal = Theme::teal();
    // The rules apply in the order of the rows: hovering with a field active, then selected, then
    // active, then the resting look. Hovering counts only while a field is active, so a hovered
    // chip that is selected but has no active field stays teal, and one that is neither keeps the
    // resting look.
    struct Row {
        bool hovering, selected, active;
        QColor fill, stroke;
    };
    const QList<Row> rows {
        {true, true, true, alpha(violet, 0.35), violet},
        {true, true, false, alpha(teal, 0.18), teal},
        {false, true, true, alpha(teal, 0.18), teal},
        {false, false, true, alpha(violet, 0.12), alpha(violet, 0.60)},
        {true, false, false, alpha(violet, 0.05), alpha(violet, 0.25)},
    };
    for (const Row& row : rows) {
        const review::ChipColors colors = review::chipColors(row.hovering, row.selected, row.active);
        EXPECT_EQ(colors.fill, row.fill) << row.hovering << row.selected << row.active;
        EXPECT_EQ(colors.stroke, row.stroke) << row.hovering << row.selected << row.active;
    }
    // The argument says whether a field is chosen. Without one, a click has nothing to fill, and
    // the tooltip asks for a field first.
    EXPECT_EQ(review::chipToolTip(true), QStringLiteral("Diesen Betrag übernehmen"));
    EXPECT_EQ(review::chipToolTip(false), QStringLiteral("Wähle zuerst rechts ein Feld"));
}
