// The printed payslip layouts read end to end, as an import reads them: each
// as a PDF with its text and as a 200-dpi scan through the real recogniser.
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
