#include "kit/reader/ReaderProtocol_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace kestrovalen::detail::reader {

namespace {

constexpr QDataStream::Version kVersion = QDataStream::Qt_6_0;
constexpr double kMaxPixelRatio = 1'000'000;

QDataStream& operator<<(QDataStream& out, const TextLine& line)
{
    return out << line.text << line.page << line.x << line.y << line.width << line.height;
}

bool finiteFraction(double value)
{
    // Boxes are fractions of their page; a line may stand a little outside it.
    return std::isfinite(value) && value > -16 && value < 16;
}

// The image's size and resolution; its pixels go in a frame of their own.
void writeImage(QDataStream& out, const QImage& image)
{
    out << qint32(image.isNull() ? 0 : image.width()) << qint32(image.isNull() ? 0 : image.height());
    if (!image.isNull())
        out << qint32(image.dotsPerMeterX()) << qint32(image.dotsPerMeterY()) << image.devicePixelRatio();
}

constexpr qsizetype kHugePage = qsizetype(2) << 20;
// Shorter repeats stay among the literal pixels around them.
constexpr qsizetype kMinRun = 8;
constexpr quint32 kRunBit = 0x8000'0000u;

// Memory that the system may back with large pages, or none: each fresh
// small page costs a fault on first touch, which for a page-sized image
// takes longer than drawing it.
std::pair<char*, size_t> largePages(qsizetype bytes)
{
    const auto size = size_t((bytes + kHugePage - 1) / kHugePage * kHugePage);
    void* mapped = ::mmap(nullptr, size + size_t(kHugePage), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return {nullptr, 0};
    // Aligned to a large page, the rest given back.
    auto* start = static_cast<char*>(mapped);
    auto* aligned = reinterpret_cast<char*>((quintptr(start) + quintptr(kHugePage) - 1) & ~quintptr(kHugePage - 1));
    if (aligned > start)
        ::munmap(start, size_t(aligned - start));
    if (const size_t tail = size_t(start + size + kHugePage - (aligned + size)); tail > 0)
        ::munmap(aligned + size, tail);
    (void)::madvise(aligned, size, MADV_HUGEPAGE);
    return {aligned, size};
}

void unmapPixels(void* info)
{
    const auto* mapping = static_cast<std::pair<char*, size_t>*>(info);
    ::munmap(mapping->first, mapping->second);
    delete mapping;
}

// An RGB32 image, on large pages where it is large.
QImage freshImage(int width, int height)
{
    const qsizetype bytes = qsizetype(width) * height * 4;
    const std::pair<char*, size_t> pages = bytes < kHugePage ? std::pair<char*, size_t>() : largePages(bytes);
    if (!pages.first)
        return QImage(width, height, QImage::Format_RGB32);
    auto* mapping = new std::pair<char*, size_t>(pages);
    QImage image(reinterpret_cast<uchar*>(pages.first), width, height, qsizetype(width) * 4, QImage::Format_RGB32,
        unmapPixels, mapping);
    if (image.isNull())
        unmapPixels(mapping);
    return image;
}

bool sizeAllowed(qint64 width, qint64 height, qint64 pixels = kMaxImagePixels)
{
    return width >= 1 && height >= 1 && width * height <= pixels;
}

// The image of `head`'s size, resolution and ratio, its pixels still to be
// filled; null when it cannot be made.
QImage blankImage(const PackedImage& head)
{
    if (!sizeAllowed(head.size.width(), head.size.height()) || !std::isfinite(head.devicePixelRatio)
        || head.devicePixelRatio <= 0)
        return {};
    QImage made = freshImage(head.size.width(), head.size.height());
    if (made.isNull() || made.bytesPerLine() != qsizetype(head.size.width()) * 4)
        return {};
    if (head.dotsPerMeterX > 0 && head.dotsPerMeterY > 0) {
        made.setDotsPerMeterX(head.dotsPerMeterX);
        made.setDotsPerMeterY(head.dotsPerMeterY);
    }
    made.setDevicePixelRatio(head.devicePixelRatio);
    return made;
}

// The image, its pixels still to be filled from their frame, or where
// `expected` keeps it packed its size and resolution alone in `packed`;
// false unless it is of a size `expected` allows.
bool readImage(QDataStream& in, QImage& image, PackedImage& packed, const Expected& expected)
{
    qint32 width = 0;
    qint32 height = 0;
    in >> width >> height;
    if (width == 0 && height == 0)
        return in.status() == QDataStream::Ok;
    if (!sizeAllowed(width, height, expected.imagePixels) || width > expected.imageWidth
        || (expected.imageHeight > 0 && height > expected.imageHeight))
        return false;
    PackedImage head;
    head.size = QSize(width, height);
    in >> head.dotsPerMeterX >> head.dotsPerMeterY >> head.devicePixelRatio;
    // A page a point wide drawn as a thumbnail has some hundreds.
    if (in.status() != QDataStream::Ok || !std::isfinite(head.devicePixelRatio) || head.devicePixelRatio <= 0
        || head.devicePixelRatio > kMaxPixelRatio)
        return false;
    if (head.dotsPerMeterX <= 0 || head.dotsPerMeterY <= 0)
        head.dotsPerMeterX = head.dotsPerMeterY = 0;
    if (expected.packed) {
        packed = std::move(head);
        return true;
    }
    image = blankImage(head);
    return !image.isNull();
}

// The pages a reader finds in an image file: of a TIFF (a BigTIFF too)
// each has a directory of its own, at an offset of its own past the
// header; of any other file, the first picture only.
qint64 imagePages(const QByteArray& bytes)
{
    static const QByteArrayView tiffs[] {{"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4}};
    if (std::none_of(std::begin(tiffs), std::end(tiffs), [&](QByteArrayView tiff) { return bytes.startsWith(tiff); }))
        return 1;
    return std::clamp<qint64>((bytes.size() - 8) / 2, 1, detail::kMaxImagePages);
}

// The most a PDF made of an image file of `size` bytes with `pages` pages takes.
qint64 imagePdfBytes(qint64 size, qint64 pages)
{
    return std::min(pages * kMaxImagePageBytes, kImageGrowth * size + pages * kImagePageFloor);
}

template <typename Write>
QByteArray encoded(Write write)
{
    QByteArray body;
    QDataStream out(&body, QIODevice::WriteOnly);
    out.setVersion(kVersion);
    write(out);
    return body;
}

} // namespace

QByteArray encodeHead(const Request& r)
{
    return encoded([&](QDataStream& out) {
        out << quint8(r.kind) << r.document << r.image << r.firstPage << r.maxPages << r.width << r.page << r.dpi
            << r.perFileMs << r.perPageMs << r.cpuSeconds << r.textBytes << r.text;
    });
}

QByteArray bytesPrefix(const QByteArray& bytes)
{
    QByteArray prefix(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(bytes.size()), prefix.data());
    return prefix;
}

std::optional<Request> decodeRequest(QByteArray body)
{
    Request r;
    quint8 kind = 0;
    quint32 length = 0;
    qint64 head = 0;
    {
        // Read in place: a stream of its own over the body would share it,
        // and the bytes taken out of it below would then be copied.
        QDataStream in(&body, QIODevice::ReadOnly);
        in.setVersion(kVersion);
        in >> kind >> r.document >> r.image >> r.firstPage >> r.maxPages >> r.width >> r.page >> r.dpi >> r.perFileMs
            >> r.perPageMs >> r.cpuSeconds >> r.textBytes >> r.text >> length;
        if (in.status() != QDataStream::Ok || kind < 1 || kind > kLastKind)
            return std::nullopt;
        head = in.device()->pos();
    }
    // A null array's length reads as all ones.
    const qint64 rest = body.size() - head;
    if (length != rest && !(length == 0xFFFF'FFFFu && rest == 0))
        return std::nullopt;
    r.kind = Kind(kind);
    if (rest > 0) {
        r.bytes = std::move(body);
        r.bytes.remove(0, head);
    }
    return r;
}

Expected expectedFor(const Request& request, qint64 maxFileBytes)
{
    const QByteArray& bytes = request.bytes;
    const qint64 size = bytes.size();
    Expected expected;
    switch (request.kind) {
    case Kind::read: {
        // Readers take a PDF by its header anywhere in the first kilobyte;
        // what has none, or is named an image, is read as an image first.
        const bool pdf = bytes.left(1024).contains("%PDF-");
        const qint64 pages = imagePages(bytes);
        if (request.image || !pdf)
            expected.pdfBytes = std::min(maxFileBytes, imagePdfBytes(size, pages));
        expected.filePages = pdf ? pdfPages(size) : pages;
        expected.firstPage = std::max(0, request.firstPage);
        expected.pages = std::clamp<qint64>(expected.filePages - expected.firstPage, 0,
            request.maxPages > 0 ? request.maxPages : std::numeric_limits<qint32>::max());
        expected.textBytes = std::min(kMaxAnswerText, expected.pages * kMaxPageText);
        expected.imageWidth = std::max(0, request.width);
        expected.onPagesRead = true;
        expected.imagePixels = kMaxPreviewPixels;
        expected.packed = true;
        break;
    }
    case Kind::render:
    case Kind::thumbnail:
        expected.imageWidth = std::max(0, request.width);
        expected.imagePixels = kMaxPreviewPixels;
        break;
    case Kind::picture:
        expected.imageWidth = expected.imageHeight = std::max(0, request.width);
        break;
    case Kind::scan:
        expected.pages = 1;
        expected.textBytes = kMaxPageText;
        expected.scanBytes = std::min(maxFileBytes, imagePdfBytes(size, 1));
        break;
    case Kind::layout:
        expected.pageSizes = kMaxLaidOutPages;
        break;
    case Kind::compact:
    case Kind::stamp:
    case Kind::scanPdf:
        // Made from the request's bytes: a stamped or compacted document
        // may grow past its size, never past twice that, nor a large one
        // past the largest file.
        expected.pdfBytes = std::min(2 * size + kMadeSlack, std::max(maxFileBytes, size));
        break;
    }
    return expected;
}

void withText(Request& request, Expected& expected, qint64 textBytes)
{
    expected.textBytes = std::clamp<qint64>(textBytes, 0, expected.textBytes);
    request.textBytes = expected.textBytes;
}

qint64 pdfPages(qint64 bytes)
{
    return std::max<qint64>(1, bytes / kMinPageBytes);
}

namespace {

// The fields of an answer besides its lines, sizes, PDF and JPEG.
constexpr qint64 kAnswerHead = 256;

} // namespace

qint64 maxAnswerSize(const Expected& expected)
{
    return kAnswerHead + expected.textBytes / 2 + expected.pageSizes * 16 + expected.pdfBytes + expected.scanBytes;
}

qint64 maxReceivedSize(const Expected& expected)
{
    const qint64 pixels = expected.imageWidth > 0 ? expected.imagePixels : 0;
    return maxAnswerSize(expected) + expected.textBytes + std::max(pixels * 4, maxPackedSize(QSize(1, int(pixels))));
}

QByteArray encode(const Answer& a)
{
    QByteArray body = encoded([&](QDataStream& out) {
        out << quint8(a.status) << a.errorCase << a.pageCount << a.pagesRead << a.textCut << qint64(a.lines.size());
        for (const TextLine& line : a.lines)
            out << line;
        writeImage(out, a.image);
        out << a.thumbnail << a.width << a.height << a.dpi << a.blank << qint64(a.pageSizes.size());
        for (const QSizeF& size : a.pageSizes)
            out << size.width() << size.height();
        out << qint64(a.pdf.size()) << qint64(a.jpeg.size());
    });
    body.reserve(body.size() + a.pdf.size() + a.jpeg.size());
    return body + a.pdf + a.jpeg;
}

std::optional<Answer> decodeAnswer(QByteArray body, const Expected& expected, bool* tooMuchText)
{
    Answer a;
    qint64 head = 0;
    qint64 pdfSize = 0;
    qint64 jpegSize = 0;
    {
        // Read in place, as a request is.
        QDataStream in(&body, QIODevice::ReadOnly);
        in.setVersion(kVersion);
        quint8 status = 0;
        qint64 lineCount = 0;
        in >> status >> a.errorCase >> a.pageCount >> a.pagesRead >> a.textCut >> lineCount;
        // Each line takes some bytes of the body, so no count is larger.
        if (in.status() != QDataStream::Ok || status > 3 || lineCount < 0
            || lineCount > (body.size() - in.device()->pos()) / kMinLineBytes || a.pageCount < 0
            || a.pageCount > expected.filePages || a.pagesRead < 0 || a.pagesRead > expected.pages
            || expected.firstPage + a.pagesRead > a.pageCount)
            return std::nullopt;
        a.status = Status(status);
        // Lines only on the pages read, and, where the text was cut before
        // a whole page was, on the first of those asked for.
        const qint64 linePages
            = expected.onPagesRead ? a.pagesRead + (a.textCut && a.pagesRead == 0 ? 1 : 0) : expected.pages;
        const qint64 pagesEnd = expected.firstPage + linePages;
        // Each line's text is measured before it is taken in: the lines
        // never take more than the answer may bring as they are held.
        qint64 held = 0;
        a.lines.reserve(std::min(lineCount, expected.textBytes / TextLine::heldBytes(0)));
        for (qint64 i = 0; i < lineCount; ++i) {
            TextLine line;
            quint32 length = 0;
            in >> length;
            if (in.status() != QDataStream::Ok || (length != 0xFFFF'FFFFu && length % 2 != 0))
                return std::nullopt;
            held += TextLine::heldBytes(length == 0xFFFF'FFFFu ? 0 : qsizetype(length / 2));
            if (held > expected.textBytes) {
                if (tooMuchText)
                    *tooMuchText = true;
                return std::nullopt;
            }
            if (length != 0xFFFF'FFFFu && length > 0) {
                line.text.resize(qsizetype(length / 2));
                if (in.readRawData(reinterpret_cast<char*>(line.text.data()), int(length)) != int(length))
                    return std::nullopt;
                // Sent as QDataStream sends text: big-endian.
                for (QChar& c : line.text)
                    c = QChar(qFromBigEndian(c.unicode()));
            }
            in >> line.page >> line.x >> line.y >> line.width >> line.height;
            if (in.status() != QDataStream::Ok || line.page < expected.firstPage || line.page >= pagesEnd
                || (a.pageCount > 0 && line.page >= a.pageCount) || !finiteFraction(line.x) || !finiteFraction(line.y)
                || !finiteFraction(line.width) || !finiteFraction(line.height))
                return std::nullopt;
            a.lines.append(std::move(line));
        }
        if (!readImage(in, a.image, a.packed, expected))
            return std::nullopt;
        qint64 sizeCount = 0;
        in >> a.thumbnail >> a.width >> a.height >> a.dpi >> a.blank >> sizeCount;
        if (in.status() != QDataStream::Ok || a.width < 0 || a.height < 0
            || (a.height > 0 && a.width > (qint64(1) << 31) / a.height) || !std::isfinite(a.dpi) || a.dpi < 0 || sizeCount < 0
            || sizeCount > a.pageCount || sizeCount > expected.pageSizes)
            return std::nullopt;
        a.pageSizes.reserve(sizeCount);
        for (qint64 i = 0; i < sizeCount; ++i) {
            double width = 0;
            double height = 0;
            in >> width >> height;
            if (in.status() != QDataStream::Ok || !std::isfinite(width) || !std::isfinite(height) || width < 0
                || height < 0)
                return std::nullopt;
            a.pageSizes.append(QSizeF(width, height));
        }
        in >> pdfSize >> jpegSize;
        head = in.device()->pos();
        // An answer carries a made PDF or a scanned page, never both.
        if (in.status() != QDataStream::Ok || pdfSize < 0 || jpegSize < 0 || (pdfSize > 0 && jpegSize > 0)
            || pdfSize > expected.pdfBytes || jpegSize + a.thumbnail.size() > expected.scanBytes
            || pdfSize + jpegSize != body.size() - head)
            return std::nullopt;
    }
    if (pdfSize + jpegSize > 0) {
        QByteArray& tail = pdfSize > 0 ? a.pdf : a.jpeg;
        tail = std::move(body);
        tail.remove(0, head);
    }
    return a;
}

QByteArray packScanPages(const QList<ScanPage>& pages)
{
    return encoded([&](QDataStream& out) {
        out << qint64(pages.size());
        for (const ScanPage& page : pages)
            out << page.jpeg << page.pixelWidth << page.pixelHeight << page.dpi;
    });
}

std::optional<QList<ScanPage>> unpackScanPages(const QByteArray& bytes)
{
    QDataStream in(bytes);
    in.setVersion(kVersion);
    qint64 count = 0;
    in >> count;
    // Each page takes some bytes of the request, so no count is larger.
    if (in.status() != QDataStream::Ok || count < 0 || count > bytes.size())
        return std::nullopt;
    QList<ScanPage> pages;
    for (qint64 i = 0; i < count; ++i) {
        ScanPage page;
        in >> page.jpeg >> page.pixelWidth >> page.pixelHeight >> page.dpi;
        if (in.status() != QDataStream::Ok)
            return std::nullopt;
        pages.append(std::move(page));
    }
    if (!in.atEnd())
        return std::nullopt;
    return pages;
}

QByteArray packPixels(const QImage& image)
{
    const auto* pixels = reinterpret_cast<const quint32*>(image.constBits());
    const qsizetype count = image.isNull() ? 0 : qsizetype(image.width()) * image.height();
    // A page packs to a small part of its bytes: the buffer starts at a
    // sixteenth of them and grows as needed, so that a fresh reader does not
    // claim (and the system zero) memory for a worst case it never writes.
    // Literal stretches break only at runs, so heads add at most a word per
    // kMinRun / 2 pixels.
    const auto most = qsizetype(maxPackedSize(image));
    QByteArray packed(std::min(most, count / 4 + 64), Qt::Uninitialized);
    qsizetype used = 0;
    const auto room = [&](qsizetype bytes) {
        if (packed.size() - used < bytes)
            packed.resize(std::min(most, std::max(used + bytes, packed.size() * 2)));
        return packed.data() + used;
    };
    const auto word = [&](quint32 value) {
        std::memcpy(room(4), &value, 4);
        used += 4;
    };
    const auto literal = [&](qsizetype from, qsizetype to) {
        if (to <= from)
            return;
        word(quint32(to - from));
        const qsizetype bytes = (to - from) * 4;
        std::memcpy(room(bytes), pixels + from, size_t(bytes));
        used += bytes;
    };
    // A long run, as paper is, is measured a block at a time.
    constexpr qsizetype block = 64;
    quint32 same[block];
    qsizetype literalFrom = 0;
    for (qsizetype at = 0; at < count;) {
        const quint32 pixel = pixels[at];
        qsizetype end = at + 1;
        while (end < count && end - at < kMinRun * 2 && pixels[end] == pixel)
            ++end;
        if (end - at == kMinRun * 2) {
            std::fill_n(same, block, pixel);
            while (count - end >= block && std::memcmp(pixels + end, same, sizeof same) == 0)
                end += block;
            while (end < count && pixels[end] == pixel)
                ++end;
        }
        if (end - at >= kMinRun) {
            literal(literalFrom, at);
            word(kRunBit | quint32(end - at));
            word(pixel);
            literalFrom = end;
        }
        at = end;
    }
    literal(literalFrom, count);
    packed.truncate(used);
    return packed;
}

qint64 maxPackedSize(const QImage& image)
{
    return maxPackedSize(image.size());
}

qint64 maxPackedSize(QSize size)
{
    const qint64 count = size.isEmpty() ? 0 : qint64(size.width()) * size.height();
    return count * 4 + (count / (kMinRun / 2) + 2) * 4;
}

PixelUnpacker::PixelUnpacker(QImage& image)
{
    m_failed = image.isNull() || image.format() != QImage::Format_RGB32
        || image.bytesPerLine() != qsizetype(image.width()) * 4;
    if (!m_failed) {
        m_pixels = image.bits();
        m_bytes = image.sizeInBytes();
    }
}

PixelUnpacker::PixelUnpacker(qsizetype pixels)
{
    m_failed = pixels < 1 || pixels > kMaxImagePixels;
    if (!m_failed)
        m_bytes = pixels * 4;
}

bool PixelUnpacker::feed(QByteArrayView piece)
{
    const char* in = piece.data();
    qsizetype left = piece.size();
    while (left > 0 && !m_failed) {
        if (m_literal > 0) {
            const qsizetype step = std::min(left, m_literal);
            if (m_pixels)
                std::memcpy(m_pixels + m_at, in, size_t(step));
            m_at += step;
            m_literal -= step;
            in += step;
            left -= step;
            continue;
        }
        const qsizetype step = std::min<qsizetype>(left, 4 - m_wordLength);
        std::memcpy(m_word + m_wordLength, in, size_t(step));
        m_wordLength += int(step);
        in += step;
        left -= step;
        if (m_wordLength < 4)
            break;
        m_wordLength = 0;
        quint32 word = 0;
        std::memcpy(&word, m_word, 4);
        if (m_run > 0) {
            if (m_pixels)
                std::fill_n(reinterpret_cast<quint32*>(m_pixels + m_at), m_run, word);
            m_at += m_run * 4;
            m_run = 0;
            continue;
        }
        const qsizetype length = qsizetype(word & ~kRunBit);
        if (length == 0 || length > (m_bytes - m_at) / 4) {
            m_failed = true;
            break;
        }
        if (word & kRunBit)
            m_run = length;
        else
            m_literal = length * 4;
    }
    return !m_failed;
}

bool PixelUnpacker::finished() const
{
    return !m_failed && m_at == m_bytes && m_wordLength == 0 && m_run == 0 && m_literal == 0;
}

bool unpackPixels(QByteArrayView body, QImage& image)
{
    PixelUnpacker unpacker(image);
    return unpacker.feed(body) && unpacker.finished();
}

namespace {

// The pixels frame is taken in pieces of this size at most.
constexpr qsizetype kPixelsPiece = qsizetype(1) << 20;

// The length of the pixels frame that comes next, at most `most`; none
// when the reader ended first or (`nonsense`) sent another frame or more.
std::optional<quint32> pixelsLength(const std::function<bool(char*, qsizetype)>& fill, qint64 most, bool& nonsense)
{
    char head[5];
    if (!fill(head, 5))
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(head);
    if (quint8(head[4]) != quint8(FrameType::pixels) || qint64(length) > most) {
        nonsense = true;
        return std::nullopt;
    }
    return length;
}

bool receivePixels(const std::function<bool(char*, qsizetype)>& fill, QImage& image, bool& nonsense)
{
    const std::optional<quint32> length = pixelsLength(fill, maxPackedSize(image), nonsense);
    if (!length)
        return false;
    PixelUnpacker unpacker(image);
    QByteArray piece(std::min<qsizetype>(*length, kPixelsPiece), Qt::Uninitialized);
    for (qsizetype left = *length; left > 0;) {
        const qsizetype step = std::min(left, piece.size());
        if (!fill(piece.data(), step))
            return false;
        if (!unpacker.feed(QByteArrayView(piece.constData(), step))) {
            nonsense = true;
            return false;
        }
        left -= step;
    }
    nonsense = !unpacker.finished();
    return !nonsense;
}

// The same for an image kept packed: the frame is held whole, as it came,
// and only checked.
bool receivePacked(const std::function<bool(char*, qsizetype)>& fill, PackedImage& packed, bool& nonsense)
{
    const std::optional<quint32> length = pixelsLength(fill, maxPackedSize(packed.size), nonsense);
    if (!length)
        return false;
    QByteArray body(qsizetype(*length), Qt::Uninitialized);
    if (!fill(body.data(), body.size()))
        return false;
    PixelUnpacker check(qsizetype(packed.size.width()) * packed.size.height());
    nonsense = !check.feed(body) || !check.finished();
    if (!nonsense)
        packed.pixels = std::move(body);
    return !nonsense;
}

} // namespace

Reception receiveAnswer(const std::function<bool(char*, qsizetype)>& fill, const Expected& expected,
    const std::function<bool(FrameType)>& inOrder)
{
    Reception reception;
    for (;;) {
        char head[5];
        if (!fill(head, 5))
            return reception;
        const quint32 length = qFromLittleEndian<quint32>(head);
        const auto type = FrameType(head[4]);
        // Notices have no body; an answer's is read into a buffer of its
        // length, which is what was asked for at most.
        const bool notice = type == FrameType::accepted || type == FrameType::pageStarted;
        if ((notice && length != 0) || (!notice && type != FrameType::answer) || !inOrder(type)
            || qint64(length) > maxAnswerSize(expected)) {
            reception.nonsense = true;
            return reception;
        }
        if (notice)
            continue;
        QByteArray body(qsizetype(length), Qt::Uninitialized);
        if (!fill(body.data(), body.size()))
            return reception;
        std::optional<Answer> answer = decodeAnswer(std::move(body), expected, &reception.tooMuchText);
        if (!answer) {
            reception.nonsense = true;
            return reception;
        }
        if (!answer->image.isNull() && !receivePixels(fill, answer->image, reception.nonsense))
            return reception;
        if (!answer->packed.isNull() && !receivePacked(fill, answer->packed, reception.nonsense))
            return reception;
        reception.answer = std::move(answer);
        return reception;
    }
}

QImage pixelsOf(const QImage& image)
{
    if (image.isNull())
        return {};
    QImage flat = image.convertToFormat(QImage::Format_RGB32);
    // Rows of 32-bit pixels are never padded; a copy of another width's would be.
    if (flat.bytesPerLine() != qsizetype(flat.width()) * 4)
        return {};
    return flat;
}

namespace {

// All of `size` bytes through `step` (read or write), interrupted calls
// resumed; false when the stream ended or failed first.
template <typename Data, typename Step>
bool whole(Data* data, qsizetype size, Step step)
{
    while (size > 0) {
        const ssize_t done = step(data, size_t(size));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

bool writeFrame(int fd, FrameType type, const QByteArray& body)
{
    return writeFrame(fd, type, QByteArrayView(body));
}

bool writeFrame(int fd, FrameType type, QByteArrayView body)
{
    char head[5];
    qToLittleEndian<quint32>(quint32(body.size()), head);
    head[4] = char(type);
    auto write = [fd](const char* data, size_t size) { return ::write(fd, data, size); };
    return body.size() <= kMaxFrame && whole(head + 0, 5, write) && whole(body.constData(), body.size(), write);
}

std::optional<Frame> readFrame(int fd)
{
    auto read = [fd](char* data, size_t size) { return ::read(fd, data, size); };
    char head[5];
    if (!whole(head + 0, 5, read))
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(head);
    const auto type = quint8(head[4]);
    if (length > kMaxFrame || type < 1 || type > quint8(FrameType::accepted))
        return std::nullopt;
    QByteArray body(qsizetype(length), Qt::Uninitialized);
    if (!whole(body.data(), body.size(), read))
        return std::nullopt;
    return Frame {FrameType(type), std::move(body)};
}

} // namespace kestrovalen::detail::reader

namespace kestrovalen {

QImage PackedImage::unpacked() const
{
    QImage image = detail::reader::blankImage(*this);
    if (image.isNull() || !detail::reader::unpackPixels(pixels, image))
        return {};
    return image;
}

} // namespace kestrovalen
