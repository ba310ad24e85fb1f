// PDF bytes from outside: their lines, a RecognizerError, or nothing; and a
// compaction that either yields a PDF or none. Never a crash.
#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/RecognitionEngineError.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/TextRecognizer.h"

#include <QByteArray>

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        (void)kestrovalen::TextRecognizer::lines(bytes);
    } catch (const kestrovalen::RecognizerError&) {
    } catch (const kestrovalen::RecognitionEngineError&) {
    }
    // A low resolution keeps each run short; the parsing is the same.
    (void)kestrovalen::PDFBuilder::compactScan(bytes, 10);
    return 0;
}
