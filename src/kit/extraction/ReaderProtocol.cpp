/*
 * Turns requests and answers into byte bodies and back, and moves such bodies over file
 * descriptors as frames. A frame is a five-byte head, holding length and type, followed by the
 * body. The encoders and decoders share no description of the layout: fields are read in exactly
 * the order they were written, so both sides must change together. Decoding gives nothing at all
 * when a check fails, never a half-filled result.
 */
#include "kit/extraction/ReaderProtocol_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace kestrovalen::detail::reader {

namespace {

// Pins the stream's layout, so it does not follow the default of the Qt in use.
constexpr QDataStream::Version kVersion = QDataStream::Qt_6_0;
// More lines than any real document of the largest size holds.
constexpr qint64 kMaxLines = 2'000'000;

QDataStream& operator<<(QDataStream& out, const TextLine& line)
{
    return out << line.text << line.page << line.x << line.y << line.width << line.height;
}

bool finiteFraction(double value)
{
    // Boxes are fractions of their page; a line may stand a little outside it.
    return std::isfinite(value) && value > -16 && value < 16;
}

// A null image is just two zeros, with no resolution or pixels after them; readImage() stops at
// the same point.
void writeImage(QDataStream& out, const QImage& image)
{
    const QImage flat = image.isNull() ? image : image.convertToFormat(QImage::Format_RGB32);
    out << qint32(flat.isNull() ? 0 : flat.width()) << qint32(flat.isNull() ? 0 : flat.height());
    if (flat.isNull())
        return;
    out << qint32(flat.dotsPerMeterX()) << qint32(flat.dotsPerMeterY());
    // Rows go out raw, four bytes a pixel in the machine's own byte order, which both ends must
    // therefore share.
    for (int y = 0; y < flat.height(); ++y)
        out.writeRawData(reinterpret_cast<const char*>(flat.constScanLine(y)), flat.width() * 4);
}

bool readImage(QDataStream& in, QImage& image)
{
    qint32 width = 0;
    qint32 height = 0;
    in >> width >> height;
    // A failed read leaves zeros as well, so only the status tells a null image from a stream cut
    // short.
    if (width == 0 && height == 0)
        return in.status() == QDataStream::Ok;
    // Checked before anything is allocated, and in 64 bits: 70,000 by 70,000 is 4.9 billion, which
    // 32 bits cannot hold. A single zero side is refused here too.
    if (width < 1 || height < 1 || qint64(width) * height > kMaxImagePixels)
        return false;
    qint32 xDots = 0;
    qint32 yDots = 0;
    in >> xDots >> yDots;
    QImage read(width, height, QImage::Format_RGB32);
    if (read.isNull() || in.status() != QDataStream::Ok)
        return false;
    for (int y = 0; y < height; ++y)
        if (in.readRawData(reinterpret_cast<char*>(read.scanLine(y)), width * 4) != width * 4)
            return false;
    if (xDots > 0 && yDots > 0) {
        read.setDotsPerMeterX(xDots);
        read.setDotsPerMeterY(yDots);
    }
    // Assigned only once every row has arrived, so a failure leaves the caller's image as it was.
    image = std::move(read);
    return true;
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

// Leaves out the request's bytes. A body that decodeRequest() accepts is this head, then
// bytesPrefix() of the bytes, then the bytes themselves, which need not be copied into the head.
QByteArray encodeHead(const Request& r)
{
    return encoded([&](QDataStream& out) {
        out << quint8(r.kind) << r.document << r.image << r.maxPages << r.width << r.page << r.dpi << r.perFileMs
            << r.perPageMs << r.cpuSeconds;
    });
}

// The length as QDataStream puts it before a QByteArray: big-endian, so five bytes of content give
// 00 00 00 05.
QByteArray bytesPrefix(const QByteArray& bytes)
{
    QByteArray prefix(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(bytes.size()), prefix.data());
    return prefix;
}

std::optional<Request> decodeRequest(const QByteArray& body)
{
    QDataStream in(body);
    in.setVersion(kVersion);
    Request r;
    quint8 kind = 0;
    in >> kind >> r.document >> r.image >> r.maxPages >> r.width >> r.page >> r.dpi >> r.perFileMs >> r.perPageMs
        >> r.cpuSeconds >> r.bytes;
    // Bytes left over are refused like missing ones. The range of the kind is tested before the
    // cast below, so a new kind needs a higher bound here.
    if (in.status() != QDataStream::Ok || !in.atEnd() || kind < 1 || kind > 3)
        return std::nullopt;
    r.kind = Kind(kind);
    return r;
}

QByteArray encode(const Answer& a)
{
    return encoded([&](QDataStream& out) {
        out << quint8(a.status) << a.errorCase << a.pdf << a.pageCount << a.pagesRead << qint64(a.lines.size());
        for (const TextLine& line : a.lines)
            out << line;
        writeImage(out, a.image);
        out << a.jpeg << a.thumbnail << a.width << a.height << a.dpi << a.blank;
    });
}

std::optional<Answer> decodeAnswer(const QByteArray& body)
{
    QDataStream in(body);
    in.setVersion(kVersion);
    Answer a;
    quint8 status = 0;
    qint64 lineCount = 0;
    in >> status >> a.errorCase >> a.pdf >> a.pageCount >> a.pagesRead >> lineCount;
    // The line count is bounded before the loop relies on it.
    if (in.status() != QDataStream::Ok || status > 3 || lineCount < 0 || lineCount > kMaxLines
        || a.pageCount < 0 || a.pagesRead < 0 || a.pagesRead > a.pageCount)
        return std::nullopt;
    a.status = Status(status);
    for (qint64 i = 0; i < lineCount; ++i) {
        TextLine line;
        in >> line.text >> line.page >> line.x >> line.y >> line.width >> line.height;
        // Pages count from zero: with a pageCount of 3, pages 0 to 2 pass. A pageCount of 0 sets
        // no upper bound.
        if (in.status() != QDataStream::Ok || line.page < 0 || (a.pageCount > 0 && line.page >= a.pageCount)
            || !finiteFraction(line.x) || !finiteFraction(line.y) || !finiteFraction(line.width)
            || !finiteFraction(line.height))
            return std::nullopt;
        a.lines.append(std::move(line));
    }
    if (!readImage(in, a.image))
        return std::nullopt;
    in >> a.jpeg >> a.thumbnail >> a.width >> a.height >> a.dpi >> a.blank;
    // The product may reach 2^31 but not pass it: 65,536 by 32,768 is just accepted.
    if (in.status() != QDataStream::Ok || !in.atEnd() || a.width < 0 || a.height < 0
        || qint64(a.width) * a.height > qint64(1) << 31 || !std::isfinite(a.dpi) || a.dpi < 0)
        return std::nullopt;
    return a;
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
        // Zero means the stream ended. A short count is no failure: after 3 of 5 bytes the next
        // step asks for the remaining 2.
        if (done <= 0)
            return false;
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

// The head is little-endian, unlike the numbers inside the body. The size is tested first, so
// nothing of an oversized body is written, not even its head.
bool writeFrame(int fd, FrameType type, const QByteArray& body)
{
    char head[5];
    qToLittleEndian<quint32>(quint32(body.size()), head);
    head[4] = char(type);
    auto write = [fd](const char* data, size_t size) { return ::write(fd, data, size); };
    return body.size() <= kMaxFrame && whole(head + 0, 5, write) && whole(body.constData(), body.size(), write);
}

// An ended stream, a failed read and a malformed head all give the same empty result. The
// descriptor may then stand in the middle of a frame, so reading on would take body bytes for a
// head.
std::optional<Frame> readFrame(int fd)
{
    auto read = [fd](char* data, size_t size) { return ::read(fd, data, size); };
    char head[5];
    if (!whole(head + 0, 5, read))
        return std::nullopt;
    const quint32 length = qFromLittleEndian<quint32>(head);
    const auto type = quint8(head[4]);
    // The length comes from the other end, so it is bounded before memory is reserved for it.
    if (length > kMaxFrame || type < 1 || type > 3)
        return std::nullopt;
    QByteArray body(qsizetype(length), Qt::Uninitialized);
    if (!whole(body.data(), body.size(), read))
        return std::nullopt;
    return Frame {FrameType(type), std::move(body)};
}

} // namespace kestrovalen::detail::reader
