// A reader's frames as a taken-over reader may send them, after a request
// the first bytes choose: an answer comes out only when it is whole and
// holds no more than the request asked for, and nothing else happens.
#include "kit/reader/ReaderProtocol_p.h"

#include <QByteArray>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace kestrovalen::detail::reader;

namespace {

constexpr qint64 kFileLimit = qint64(1) << 20;

bool sizeFits(QSize size, const Expected& expected)
{
    return size.width() <= expected.imageWidth && (expected.imageHeight == 0 || size.height() <= expected.imageHeight)
        && qint64(size.width()) * size.height() <= std::min(kMaxImagePixels, expected.imagePixels);
}

bool fits(const Answer& answer, const Expected& expected)
{
    const QImage& image = answer.image;
    // An image kept packed was checked as it came: it unpacks to its size.
    const bool imageFits = (image.isNull() || (!expected.packed && sizeFits(image.size(), expected)))
        && (answer.packed.isNull()
            || (expected.packed && sizeFits(answer.packed.size, expected)
                && answer.packed.unpacked().size() == answer.packed.size));
    // Lines only on the pages read where the request reads pages (or the
    // first of them, read in part, where the text was cut), and no more
    // text than the request may bring.
    const qint64 linePages = expected.onPagesRead ? answer.pagesRead + (answer.textCut && answer.pagesRead == 0)
                                                  : expected.pages;
    const bool linesFit = std::all_of(answer.lines.begin(), answer.lines.end(), [&](const auto& line) {
        return line.page >= expected.firstPage && line.page < expected.firstPage + linePages;
    });
    return imageFits && linesFit && heldBytes(answer.lines) <= expected.textBytes
        && answer.pageCount <= expected.filePages && answer.pdf.size() <= expected.pdfBytes
        && answer.jpeg.size() + answer.thumbnail.size() <= expected.scanBytes && answer.pagesRead <= expected.pages
        && answer.pageSizes.size() <= expected.pageSizes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    Request request;
    request.kind = Kind(1 + data[0] % kLastKind);
    request.image = data[1] & 1;
    request.firstPage = (data[1] >> 1) & 3;
    request.maxPages = data[1] >> 3;
    request.width = 8 * data[2];
    // A PDF, a TIFF with room for some pages, a few bytes of no kind, or none.
    switch (data[3] & 3) {
    case 1:
        request.bytes = "%PDF-1.4";
        break;
    case 2:
        request.bytes = QByteArray("II*\0", 4) + QByteArray(data[3] >> 2, '\0');
        break;
    case 3:
        request.bytes = QByteArray(data[3] >> 2, 'x');
        break;
    }
    const Expected expected = expectedFor(request, kFileLimit);

    const char* stream = reinterpret_cast<const char*>(data) + 4;
    size_t left = size - 4;
    const auto fill = [&](char* into, qsizetype wanted) {
        if (size_t(wanted) > left)
            return false;
        std::memcpy(into, stream, size_t(wanted));
        stream += wanted;
        left -= size_t(wanted);
        return true;
    };
    bool accepted = false;
    const auto inOrder = [&](FrameType type) {
        if (type == FrameType::accepted)
            return !std::exchange(accepted, true);
        return accepted;
    };
    const Reception reception = receiveAnswer(fill, expected, inOrder);
    if (reception.answer && (reception.nonsense || !fits(*reception.answer, expected)))
        std::abort();
    return 0;
}
