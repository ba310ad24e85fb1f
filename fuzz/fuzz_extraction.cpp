// Recognised text from any page: payslip extraction, the label of an amount,
// form reading, periods, dates and batch markers must all end in a result,
// never in a crash, a hang or an exception.
//
// Each input line becomes a recognised line; its first four bytes, when
// present, place it (x, y, width as fractions, and the page in the low bit
// of the fourth), the rest is its text.
#include "kit/extraction/BatchSplitter.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/Period.h"

#include <QByteArray>
#include <QList>

#include <cstdint>

using namespace kestrovalen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    QList<TextLine> lines;
    for (const QByteArray& raw : input.split('\n')) {
        TextLine line;
        QByteArray text = raw;
        if (raw.size() >= 4) {
            line.x = quint8(raw[0]) / 255.0;
            line.y = quint8(raw[1]) / 255.0;
            line.width = quint8(raw[2]) / 255.0;
            line.height = 0.012;
            line.page = quint8(raw[3]) & 1;
            text = raw.mid(4);
        }
        line.text = QString::fromUtf8(text);
        lines.append(line);
    }

    const PayslipExtractor::Result result = PayslipExtractor().extract(lines);
    (void)result.fields();
    (void)result.isConsistent();
    if (!lines.isEmpty())
        (void)PayslipExtractor::label(lines.front(), lines);
    (void)FormReader::read(lines);
    (void)FormReader::parseDate(QString::fromUtf8(input));
    (void)Period::find(lines);
    (void)BatchSplitter::startsDocument(lines, lines);
    return 0;
}
