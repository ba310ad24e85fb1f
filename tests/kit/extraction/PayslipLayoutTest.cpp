// The printed payslip and certificate layouts read end to end, as an import reads them: each
// as a PDF with its text and as a 200-dpi scan through the real recogniser.
#include "kit/extraction/FormReader.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/TextRecognizer.h"

#include "support/PayslipFixtures.h"

#include <QTimeZone>

#include <gtest/gtest.h>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

QList<FixtureLayout> layouts()
{
    return readFixtureLayouts(QStringLiteral(KESTROVALEN_FIXTURES "/payslips/layouts"));
}

std::string describe(const FixtureLayout& layout, const FieldCheck& check)
{
    const auto text = [](const std::optional<qint64>& cents) {
        return cents ? QString::number(*cents).toStdString() : std::string("none");
    };
    return layout.name.toStdString() + " " + check.field.rawValue().toStdString() + ": page " + text(check.expected)
        + ", read " + text(check.found);
}

void expectHead(const FixtureLayout& layout, const PayslipExtractor::Result& result)
{
    EXPECT_EQ(result.employer, layout.expected.value(QStringLiteral("employer")).toString()) << layout.name.toStdString();
    ASSERT_TRUE(result.period) << layout.name.toStdString();
    EXPECT_EQ(result.period->toTimeZone(QTimeZone("Europe/Berlin")).toString(QStringLiteral("yyyy-MM")),
              layout.expected.value(QStringLiteral("period")).toString())
        << layout.name.toStdString();
}

} // namespace

TEST(PayslipLayouts, TextPdfsReadEveryField)
{
    const QList<FixtureLayout> all = layouts();
    ASSERT_GE(all.size(), 8);
    for (const FixtureLayout& layout : all) {
        const PayslipExtractor::Result result = PayslipExtractor().extract(TextRecognizer::lines(layout.pdf()));
        for (const FieldCheck& check : checkFields(result, layout.expected.value(QStringLiteral("values")).toObject()))
            EXPECT_TRUE(check.right()) << describe(layout, check);
        EXPECT_TRUE(result.isConsistent()) << layout.name.toStdString();
        expectHead(layout, result);
    }
}

TEST(PayslipLayouts, ScansReadNearlyEveryFieldAndInventNone)
{
    int right = 0;
    int all = 0;
    for (const FixtureLayout& layout : layouts()) {
        const PayslipExtractor::Result result = PayslipExtractor().extract(TextRecognizer::lines(layout.scan()));
        for (const FieldCheck& check : checkFields(result, layout.expected.value(QStringLiteral("values")).toObject())) {
            ++all;
            right += check.right() ? 1 : 0;
            EXPECT_FALSE(check.invented()) << describe(layout, check);
            if (!check.right())
                std::printf("%s\n", describe(layout, check).c_str());
        }
        expectHead(layout, result);
    }
    std::printf("scans: %d of %d fields right\n", right, all);
    EXPECT_GE(double(right) / all, 0.95);
}

namespace {

// A payslip as a payroll office sends it: the office's letterhead and a note
// of running text above, the employer on the layout's first line after a label.
FixtureLayout fromPayrollOffice(FixtureLayout layout)
{
    PlacedPage& first = layout.pages.first();
    first.first().text = QStringLiteral("Arbeitgeber: ") + layout.expected.value(QStringLiteral("employer")).toString();
    first.prepend({QStringLiteral("Diese Abrechnung wurde maschinell erstellt und ist ohne Unterschrift gültig."), 57,
                   36, Qt::AlignLeft, 8});
    first.prepend({QStringLiteral("Lohnbüro Kessler GmbH · Marktplatz 2 · 50667 Köln"), 57, 24, Qt::AlignLeft, 8});
    layout.name += QStringLiteral(" from a payroll office");
    return layout;
}

} // namespace

// The employer a paper names by a label is its sender, whatever heads the page
// above it (a line of running text, another company's letterhead), in the text
// PDF and in the scan; a certificate keeps its title by its year.
TEST(PayslipLayouts, TheLabelledEmployerIsTheSender)
{
    const QList<FixtureLayout> certificates
        = readFixtureLayouts(QStringLiteral(KESTROVALEN_FIXTURES "/payslips/certificates"));
    ASSERT_GE(certificates.size(), 3);
    for (const FixtureLayout& certificate : certificates) {
        for (const bool scanned : {false, true}) {
            const std::string what = certificate.name.toStdString() + (scanned ? " scanned" : " as text");
            const QList<TextLine> lines = TextRecognizer::lines(scanned ? certificate.scan() : certificate.pdf());
            const std::optional<FormReading> reading = FormReader::read(lines);
            ASSERT_TRUE(reading) << what;
            EXPECT_EQ(reading->form, DocumentForm::taxCertificate) << what;
            EXPECT_EQ(reading->issuer, certificate.expected.value(QStringLiteral("employer")).toString()) << what;
            EXPECT_EQ(reading->title, certificate.expected.value(QStringLiteral("title")).toString()) << what;
        }
    }
    for (const FixtureLayout& original : layouts()) {
        const FixtureLayout layout = fromPayrollOffice(original);
        for (const bool scanned : {false, true}) {
            const std::string what = layout.name.toStdString() + (scanned ? " scanned" : " as text");
            const QList<TextLine> lines = TextRecognizer::lines(scanned ? layout.scan() : layout.pdf());
            EXPECT_EQ(PayslipExtractor::employer(lines), layout.expected.value(QStringLiteral("employer")).toString())
                << what;
            EXPECT_FALSE(FormReader::read(lines)) << what;
        }
    }
}
