#include "kit/extraction/ImageDecoding_p.h"

#include "kit/extraction/PDFBuilder.h"
#include "kit/extraction/PdfDocument_p.h"
#include "kit/extraction/ReadingBudget.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/ScanProcessor.h"

#include <QBuffer>
#include <QImageIOHandler>
#include <QImageReader>
#include <QSet>
#include <QtEndian>

#include <libexif/exif-data.h>
#include <dav1d/dav1d.h>
#include <libheif/heif.h>

#include <cmath>
#include <memory>
#include <type_traits>

#include <dlfcn.h>

namespace kestrovalen::detail {

namespace {

constexpr double kCentimetresPerInch = 2.54;
constexpr double kPointsPerInch = 72;
// An image that records no resolution is laid out as a scan at this.
constexpr Resolution kDefaultResolution{300, 300};
// Page sizes in points, short side first.
constexpr QSizeF kA4(595.28, 841.89);
constexpr QSizeF kA3(841.89, 1190.55);
// The pixel cap at four bytes per pixel, in Qt's megabytes (2^20 bytes).
constexpr int kAllocationLimitMegabytes = int((kMaxDecodePixels * 4 + (1 << 20) - 1) >> 20);

bool withinCap(qint64 width, qint64 height)
{
    return width > 0 && height > 0 && width * height <= kMaxDecodePixels;
}

// Whether a picture of this size may be decoded; with `refuseLarge`, one
// larger than the cap is refused as such rather than as no picture.
bool decodable(qint64 width, qint64 height, bool refuseLarge)
{
    if (refuseLarge && width > 0 && height > 0 && !withinCap(width, height))
        throw RecognizerError(RecognizerError::Case::imageTooLarge);
    return withinCap(width, height);
}

// Big-endian readers that never step outside the bytes.
struct Cursor {
    const uchar* data;
    qsizetype size;

    bool has(qsizetype offset, qsizetype count) const { return offset >= 0 && count >= 0 && offset <= size - count; }
    quint16 u16(qsizetype offset) const { return qFromBigEndian<quint16>(data + offset); }
    quint32 u32(qsizetype offset) const { return qFromBigEndian<quint32>(data + offset); }
};

Cursor cursor(const QByteArray& bytes)
{
    return Cursor{reinterpret_cast<const uchar*>(bytes.constData()), bytes.size()};
}

// ---- HEIC

// libheif, loaded when a file first looks like one of its own, so that a
// reader of any other file never maps it; null when it cannot be loaded.
struct Heif {
    decltype(&::heif_check_filetype) check_filetype = nullptr;
    decltype(&::heif_context_alloc) context_alloc = nullptr;
    decltype(&::heif_context_free) context_free = nullptr;
    decltype(&::heif_context_get_primary_image_handle) context_get_primary_image_handle = nullptr;
    decltype(&::heif_context_read_from_memory_without_copy) context_read_from_memory_without_copy = nullptr;
    decltype(&::heif_context_set_maximum_image_size_limit) context_set_maximum_image_size_limit = nullptr;
    decltype(&::heif_decode_image) decode_image = nullptr;
    decltype(&::heif_image_get_height) image_get_height = nullptr;
    decltype(&::heif_image_get_plane) image_get_plane = nullptr;
    decltype(&::heif_image_get_width) image_get_width = nullptr;
    decltype(&::heif_image_handle_get_height) image_handle_get_height = nullptr;
    decltype(&::heif_image_handle_get_list_of_metadata_block_IDs) image_handle_get_list_of_metadata_block_IDs = nullptr;
    decltype(&::heif_image_handle_get_metadata) image_handle_get_metadata = nullptr;
    decltype(&::heif_image_handle_get_metadata_size) image_handle_get_metadata_size = nullptr;
    decltype(&::heif_image_handle_get_width) image_handle_get_width = nullptr;
    decltype(&::heif_image_handle_has_alpha_channel) image_handle_has_alpha_channel = nullptr;
    decltype(&::heif_image_handle_release) image_handle_release = nullptr;
    decltype(&::heif_image_release) image_release = nullptr;
    decltype(&::heif_context_set_max_decoding_threads) context_set_max_decoding_threads = nullptr; // optional
};

const Heif* loadHeif()
{
    void* library = ::dlopen("libheif.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    static Heif api;
    bool complete = true;
    const auto take = [&](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(::dlsym(library, name));
        complete = complete && entry;
    };
    take(api.check_filetype, "heif_check_filetype");
    take(api.context_alloc, "heif_context_alloc");
    take(api.context_free, "heif_context_free");
    take(api.context_get_primary_image_handle, "heif_context_get_primary_image_handle");
    take(api.context_read_from_memory_without_copy, "heif_context_read_from_memory_without_copy");
    take(api.context_set_maximum_image_size_limit, "heif_context_set_maximum_image_size_limit");
    take(api.decode_image, "heif_decode_image");
    take(api.image_get_height, "heif_image_get_height");
    take(api.image_get_plane, "heif_image_get_plane");
    take(api.image_get_width, "heif_image_get_width");
    take(api.image_handle_get_height, "heif_image_handle_get_height");
    take(api.image_handle_get_list_of_metadata_block_IDs, "heif_image_handle_get_list_of_metadata_block_IDs");
    take(api.image_handle_get_metadata, "heif_image_handle_get_metadata");
    take(api.image_handle_get_metadata_size, "heif_image_handle_get_metadata_size");
    take(api.image_handle_get_width, "heif_image_handle_get_width");
    take(api.image_handle_has_alpha_channel, "heif_image_handle_has_alpha_channel");
    take(api.image_handle_release, "heif_image_handle_release");
    take(api.image_release, "heif_image_release");
    api.context_set_max_decoding_threads = reinterpret_cast<decltype(api.context_set_max_decoding_threads)>(
        ::dlsym(library, "heif_context_set_max_decoding_threads"));
    return complete ? &api : nullptr;
}

const Heif* heif()
{
    static const Heif* const loaded = loadHeif();
    return loaded;
}

struct HeifContextDeleter {
    void operator()(heif_context* c) const { heif()->context_free(c); }
};
struct HeifHandleDeleter {
    void operator()(heif_image_handle* h) const { heif()->image_handle_release(h); }
};
struct HeifImageDeleter {
    void operator()(heif_image* i) const { heif()->image_release(i); }
};
using HeifContext = std::unique_ptr<heif_context, HeifContextDeleter>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifHandleDeleter>;
using HeifImage = std::unique_ptr<heif_image, HeifImageDeleter>;

// Any file that starts with an ISO base media "ftyp" box whose brands
// libheif does not rule out; whether it decodes is then up to libheif. Most
// HEIF files name "mif1" as their main brand, which libheif answers only
// with "maybe".
bool isHeif(const QByteArray& bytes)
{
    return bytes.size() >= 12 && bytes.mid(4, 4) == "ftyp" && heif()
        && heif()->check_filetype(reinterpret_cast<const uint8_t*>(bytes.constData()), int(std::min<qsizetype>(bytes.size(), 64)))
        != heif_filetype_no;
}

// The primary image's handle; the context must outlive it.
HeifHandle heifPrimary(const QByteArray& bytes, HeifContext& context)
{
    context.reset(heif()->context_alloc());
    if (!context)
        return nullptr;
    heif()->context_set_maximum_image_size_limit(context.get(), 32768);
    // A grid's tiles are decoded on the calling thread, not on threads of
    // libheif's own: a reader may start none, or only a few in its life.
    if (heif()->context_set_max_decoding_threads)
        heif()->context_set_max_decoding_threads(context.get(), 0);
    if (heif()->context_read_from_memory_without_copy(context.get(), bytes.constData(), size_t(bytes.size()), nullptr).code
        != heif_error_Ok)
        return nullptr;
    heif_image_handle* handle = nullptr;
    if (heif()->context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok)
        return nullptr;
    return HeifHandle(handle);
}

// libheif applies the file's rotation and mirroring while decoding, so a
// HEIC image always comes out in its display orientation.
std::optional<QImage> decodeHeif(const QByteArray& bytes, bool refuseLarge)
{
    HeifContext context;
    const HeifHandle handle = heifPrimary(bytes, context);
    if (!handle
        || !decodable(heif()->image_handle_get_width(handle.get()), heif()->image_handle_get_height(handle.get()), refuseLarge))
        return std::nullopt;
    const bool alpha = heif()->image_handle_has_alpha_channel(handle.get()) != 0;
    heif_image* raw = nullptr;
    if (heif()->decode_image(handle.get(), &raw, heif_colorspace_RGB,
                          alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, nullptr)
            .code
        != heif_error_Ok)
        return std::nullopt;
    HeifImage image(raw);
    const int width = heif()->image_get_width(raw, heif_channel_interleaved);
    const int height = heif()->image_get_height(raw, heif_channel_interleaved);
    int stride = 0;
    uint8_t* plane = heif()->image_get_plane(raw, heif_channel_interleaved, &stride);
    if (!plane || !decodable(width, height, refuseLarge))
        return std::nullopt;
    // The image keeps the decoder's pixels rather than a copy of them: a
    // 48-megapixel photo is 144 MB once.
    QImage view(plane, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888,
        [](void* owned) { heif()->image_release(static_cast<heif_image*>(owned)); }, image.release());
    QImage decoded = onWhite(std::move(view));
    if (decoded.isNull())
        return std::nullopt;
    return decoded;
}

std::optional<QByteArray> heifExif(const QByteArray& bytes)
{
    HeifContext context;
    const HeifHandle handle = heifPrimary(bytes, context);
    if (!handle)
        return std::nullopt;
    heif_item_id id = 0;
    if (heif()->image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) < 1)
        return std::nullopt;
    const size_t size = heif()->image_handle_get_metadata_size(handle.get(), id);
    if (size < 4 || size > 1 << 24)
        return std::nullopt;
    QByteArray block(qsizetype(size), Qt::Uninitialized);
    if (heif()->image_handle_get_metadata(handle.get(), id, block.data()).code != heif_error_Ok)
        return std::nullopt;
    // The block starts with the offset of the TIFF header behind it.
    const quint32 offset = cursor(block).u32(0);
    if (offset > quint32(block.size() - 4))
        return std::nullopt;
    return block.mid(4 + qsizetype(offset));
}

// ---- resolution

enum class Per { inch, centimetre };

std::optional<double> perInch(double value, Per unit)
{
    if (!std::isfinite(value) || value <= 0)
        return std::nullopt;
    return unit == Per::centimetre ? value * kCentimetresPerInch : value;
}

std::optional<Resolution> perInch(double x, double y, Per unit)
{
    const std::optional<double> across = perInch(x, unit);
    const std::optional<double> down = perInch(y, unit);
    if (!across || !down)
        return std::nullopt;
    return Resolution{*across, *down};
}

constexpr int kTiffInch = 2; // the default when a file names no unit
constexpr int kTiffCentimetre = 3;

// A pair of TIFF resolutions, each a rational; a file that gives only the
// horizontal one means it for both.
std::optional<Resolution> tiffUnits(std::pair<quint32, quint32> x, std::optional<std::pair<quint32, quint32>> y, int unit)
{
    if (!y)
        y = x;
    if (x.second == 0 || y->second == 0 || (unit != kTiffInch && unit != kTiffCentimetre))
        return std::nullopt;
    return perInch(double(x.first) / double(x.second), double(y->first) / double(y->second),
        unit == kTiffCentimetre ? Per::centimetre : Per::inch);
}

// The resolution in the first directory of an EXIF block (a TIFF structure).
std::optional<Resolution> exifResolution(const QByteArray& tiff)
{
    const QByteArray block = QByteArrayLiteral("Exif\0\0") + tiff;
    ExifData* data = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(block.constData()),
                                             static_cast<unsigned int>(std::min<qsizetype>(block.size(), 0x7fffffff)));
    if (!data)
        return std::nullopt;
    const std::unique_ptr<ExifData, void (*)(ExifData*)> owner(data, exif_data_unref);
    const ExifByteOrder order = exif_data_get_byte_order(data);
    auto rational = [&](ExifTag tag) -> std::optional<std::pair<quint32, quint32>> {
        ExifEntry* entry = exif_content_get_entry(data->ifd[EXIF_IFD_0], tag);
        if (!entry || entry->format != EXIF_FORMAT_RATIONAL || entry->components < 1 || entry->size < 8)
            return std::nullopt;
        const ExifRational value = exif_get_rational(entry->data, order);
        return std::pair(quint32(value.numerator), quint32(value.denominator));
    };
    const std::optional<std::pair<quint32, quint32>> x = rational(EXIF_TAG_X_RESOLUTION);
    if (!x)
        return std::nullopt;
    int unit = kTiffInch;
    if (ExifEntry* unitEntry = exif_content_get_entry(data->ifd[EXIF_IFD_0], EXIF_TAG_RESOLUTION_UNIT);
        unitEntry && unitEntry->format == EXIF_FORMAT_SHORT && unitEntry->size >= 2)
        unit = exif_get_short(unitEntry->data, order);
    return tiffUnits(*x, rational(EXIF_TAG_Y_RESOLUTION), unit);
}

// The resolution of each of the first `count` directories of a whole TIFF
// file, in the order of its pages. The EXIF reader stops at 64 KiB, and a
// TIFF file keeps its directories anywhere, mostly behind the images.
QList<std::optional<Resolution>> tiffResolutions(const QByteArray& bytes, int count)
{
    const Cursor c = cursor(bytes);
    const bool little = bytes.startsWith("II");
    auto u16 = [&](qsizetype at) { return little ? qFromLittleEndian<quint16>(c.data + at) : c.u16(at); };
    auto u32 = [&](qsizetype at) { return little ? qFromLittleEndian<quint32>(c.data + at) : c.u32(at); };
    QList<std::optional<Resolution>> resolutions;
    if (!c.has(0, 8))
        return resolutions;
    QSet<qsizetype> seen; // a chain of directories may loop
    for (qsizetype directory = u32(4); resolutions.size() < count && c.has(directory, 2) && !seen.contains(directory);) {
        seen.insert(directory);
        const int entries = u16(directory);
        std::optional<std::pair<quint32, quint32>> x;
        std::optional<std::pair<quint32, quint32>> y;
        int unit = kTiffInch;
        for (int i = 0; i < entries && c.has(directory + 2 + 12 * i, 12); ++i) {
            const qsizetype entry = directory + 2 + 12 * i;
            const quint16 tag = u16(entry);
            const quint16 type = u16(entry + 2);
            const qsizetype value = u32(entry + 8);
            if ((tag == 282 || tag == 283) && type == 5 && c.has(value, 8)) // X/YResolution, rational
                (tag == 282 ? x : y) = std::pair(u32(value), u32(value + 4));
            else if (tag == 296 && type == 3) // ResolutionUnit, short
                unit = u16(entry + 8);
        }
        resolutions.append(x ? tiffUnits(*x, y, unit) : std::nullopt);
        const qsizetype next = directory + 2 + 12 * qsizetype(entries);
        if (!c.has(next, 4))
            break;
        directory = u32(next);
    }
    return resolutions;
}

std::optional<Resolution> jpegResolution(const QByteArray& bytes)
{
    const Cursor c = cursor(bytes);
    std::optional<Resolution> exif;
    qsizetype at = 2;
    while (c.has(at, 4) && c.data[at] == 0xFF) {
        const uchar marker = c.data[at + 1];
        if (marker == 0xDA || marker == 0xD9) // image data or end: no more metadata
            break;
        const qsizetype length = c.u16(at + 2);
        if (length < 2 || !c.has(at + 2, length))
            break;
        const qsizetype body = at + 4;
        const qsizetype bodyLength = length - 2;
        if (marker == 0xE0 && bodyLength >= 12 && bytes.mid(body, 5) == QByteArrayLiteral("JFIF\0")) {
            const int units = c.data[body + 7];
            if (units == 1 || units == 2)
                return perInch(c.u16(body + 8), c.u16(body + 10), units == 2 ? Per::centimetre : Per::inch);
        } else if (marker == 0xE1 && !exif && bodyLength > 6 && bytes.mid(body, 6) == QByteArrayLiteral("Exif\0\0")) {
            exif = exifResolution(bytes.mid(body + 6, bodyLength - 6));
        }
        at += 2 + length;
    }
    return exif;
}

std::optional<Resolution> pngResolution(const QByteArray& bytes)
{
    const Cursor c = cursor(bytes);
    qsizetype at = 8;
    while (c.has(at, 8)) {
        const qsizetype length = c.u32(at);
        const QByteArray type = bytes.mid(at + 4, 4);
        if (type == "IDAT" || type == "IEND" || !c.has(at + 8, length))
            break;
        if (type == "pHYs" && length >= 9) {
            if (c.data[at + 16] != 1) // metres; 0 is an aspect ratio only
                return std::nullopt;
            return perInch(c.u32(at + 8) * 0.0254, c.u32(at + 12) * 0.0254, Per::inch);
        }
        at += 12 + length;
    }
    return std::nullopt;
}

// The reader's current image, its size checked against the cap before any
// pixel is decoded; `maxPixel` > 0 decodes straight to at most that size,
// which lets JPEG skip most of the work.
std::optional<QImage> readCurrent(QImageReader& reader, int maxPixel, bool refuseLarge)
{
    const QSize size = reader.size();
    if (!decodable(size.width(), size.height(), refuseLarge))
        return std::nullopt;
    if (maxPixel > 0 && (size.width() > maxPixel || size.height() > maxPixel))
        reader.setScaledSize(size.scaled(maxPixel, maxPixel, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)));
    QImage image;
    if (!reader.read(&image) || image.isNull() || !decodable(image.width(), image.height(), refuseLarge))
        return std::nullopt;
    image = onWhite(std::move(image));
    if (image.isNull())
        return std::nullopt;
    return image;
}

// Qt's reader of the bytes, with the file's orientation applied.
void setUp(QImageReader& reader, QBuffer& buffer, const QByteArray& bytes)
{
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    reader.setDevice(&buffer);
    reader.setAutoTransform(true);
    reader.setDecideFormatFromContent(true);
    // Qt's own default (128 MB) would refuse a 600 dpi A4 scan or a phone
    // photo that the pixel cap means to allow.
    reader.setAllocationLimit(kAllocationLimitMegabytes);
}

std::optional<QImage> readImage(const QByteArray& bytes, int maxPixel)
{
    QBuffer buffer;
    QImageReader reader;
    setUp(reader, buffer, bytes);
    return readCurrent(reader, maxPixel, false);
}

// A resolution worth believing. Qt's writers record 96 dpi of any image
// whose resolution nobody set, a phone's camera 72.
std::optional<Resolution> plausible(std::optional<Resolution> resolution)
{
    const auto believable = [](double dpi) { return dpi >= 50 && dpi <= 4800; };
    if (!resolution || !believable(resolution->x) || !believable(resolution->y)
        || (std::abs(resolution->x - 96) < 0.5 && std::abs(resolution->y - 96) < 0.5))
        return std::nullopt;
    return resolution;
}

} // namespace

std::optional<QImage> decodeImage(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return std::nullopt;
    if (isHeif(bytes))
        if (std::optional<QImage> image = decodeHeif(bytes, false))
            return image;
    return readImage(bytes, 0);
}

std::optional<QImage> decodeThumbnail(const QByteArray& bytes, int maxPixel)
{
    if (maxPixel < 1 || bytes.isEmpty())
        return std::nullopt;
    std::optional<QImage> image = isHeif(bytes) ? decodeHeif(bytes, false) : std::nullopt;
    if (!image)
        image = readImage(bytes, maxPixel);
    if (image && (image->width() > maxPixel || image->height() > maxPixel))
        image = image->scaled(maxPixel, maxPixel, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!image || image->isNull())
        return std::nullopt;
    return image;
}

std::optional<QByteArray> imageFilePdf(const QByteArray& bytes, const ReadingBudget& budget)
{
    if (bytes.isEmpty())
        return std::nullopt;
    QList<PDFBuilder::ImagePage> pages;
    auto add = [&](const QImage& image, Resolution resolution) {
        // Encoded at once: only one page is ever held decoded.
        std::optional<QByteArray> jpeg = ScanProcessor::encodeJPEG(image, PDFBuilder::imageQuality);
        if (jpeg)
            pages.append(PDFBuilder::ImagePage{std::move(*jpeg), pageSize(image.size(), resolution)});
    };
    if (isHeif(bytes)) {
        if (std::optional<QImage> image = decodeHeif(bytes, true))
            add(*image, plausible(fileResolution(bytes)).value_or(kDefaultResolution));
    } else {
        QBuffer buffer;
        QImageReader reader;
        setUp(reader, buffer, bytes);
        // Every page of a TIFF (a fax, a scanner's batch); of anything else,
        // an animation for instance, the first picture only.
        const bool paged = reader.format() == "tiff";
        const int count = paged ? std::max(1, reader.imageCount()) : 1;
        if (count > kMaxImagePages)
            throw RecognizerError(RecognizerError::Case::tooManyTiffPages);
        // Only what the file records counts: of a file that records
        // nothing, a decoded image tells Qt's default, which hangs on the
        // screen (100 dpi where there is none). A page that records nothing
        // is laid out as the first one.
        const QList<std::optional<Resolution>> recorded
            = paged ? tiffResolutions(bytes, count) : QList<std::optional<Resolution>>{fileResolution(bytes)};
        const Resolution first = plausible(recorded.value(0)).value_or(kDefaultResolution);
        for (int index = 0; index < count; ++index) {
            budget.check();
            if (index > 0 && !reader.jumpToNextImage())
                break;
            const std::optional<QImage> image = readCurrent(reader, 0, true);
            if (!image) {
                if (index == 0)
                    return std::nullopt;
                continue;
            }
            Resolution resolution = index == 0 ? first : plausible(recorded.value(index)).value_or(first);
            // The file's resolutions are those of the picture as stored.
            if (reader.transformation() & QImageIOHandler::TransformationRotate90)
                std::swap(resolution.x, resolution.y);
            add(*image, resolution);
        }
    }
    if (pages.isEmpty())
        return std::nullopt;
    return PDFBuilder::pdf(pages);
}

std::optional<Resolution> fileResolution(const QByteArray& bytes)
{
    if (bytes.startsWith("\xFF\xD8"))
        return jpegResolution(bytes);
    if (bytes.startsWith("\x89PNG\r\n\x1A\n"))
        return pngResolution(bytes);
    if (bytes.startsWith("II*\0") || bytes.startsWith("MM\0*"))
        return tiffResolutions(bytes, 1).value(0);
    if (isHeif(bytes))
        if (const std::optional<QByteArray> exif = heifExif(bytes))
            return exifResolution(*exif);
    return std::nullopt;
}

QSizeF pageSize(QSize pixels, Resolution resolution)
{
    if (!(resolution.x > 0) || !(resolution.y > 0))
        resolution = kDefaultResolution;
    const QSizeF size(pixels.width() * kPointsPerInch / resolution.x, pixels.height() * kPointsPerInch / resolution.y);
    const double shortSide = std::min(size.width(), size.height());
    const double longSide = std::max(size.width(), size.height());
    // A hair of slack: a scan of an A3 page is A3 give or take its rounding.
    if (shortSide <= kA3.width() * 1.01 && longSide <= kA3.height() * 1.01)
        return size;
    return size * std::min(kA4.width() / shortSide, kA4.height() / longSide);
}

std::optional<JpegHeader> jpegHeader(const QByteArray& bytes)
{
    const Cursor c = cursor(bytes);
    if (!bytes.startsWith("\xFF\xD8"))
        return std::nullopt;
    bool adobe = false;
    qsizetype at = 2;
    while (c.has(at, 4) && c.data[at] == 0xFF) {
        const uchar marker = c.data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        const qsizetype length = c.u16(at + 2);
        if (length < 2 || !c.has(at + 2, length))
            return std::nullopt;
        const qsizetype body = at + 4;
        if (marker == 0xEE && length >= 7 && bytes.mid(body, 5) == "Adobe")
            adobe = true;
        // Baseline, extended and progressive Huffman frames
        if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
            if (length < 8)
                return std::nullopt;
            const int precision = c.data[body];
            JpegHeader header{c.u16(body + 3), c.u16(body + 1), c.data[body + 5], adobe};
            if (precision != 8 || header.width < 1 || header.height < 1
                || (header.components != 1 && header.components != 3 && header.components != 4))
                return std::nullopt;
            return header;
        }
        if (marker == 0xDA || marker == 0xD9)
            return std::nullopt;
        at += 2 + length;
    }
    return std::nullopt;
}

} // namespace kestrovalen::detail

// libheif asks the HEVC decoder for a thread of its own for each image,
// and the AV1 decoder for one for each processor, which a reader that may
// start no more threads (see confine()) cannot give them, and one that may
// start a few gives a tiled photo's first tiles only; the HEVC decoder then
// waits for work nobody does, the AV1 decoder refuses to start. Each image
// is decoded on the calling thread instead, which would only wait for
// theirs. The reader programs export these names (see src/kit/CMakeLists.txt),
// so that libheif, loaded later, finds them first.
extern "C" int de265_start_worker_threads(void* /*decoder*/, int /*threads*/)
{
    return 0; // DE265_OK
}

extern "C" int dav1d_open(Dav1dContext** context, const Dav1dSettings* settings)
{
    using Open = int (*)(Dav1dContext**, const Dav1dSettings*);
    // The decoder's own, loaded with libheif, which is the only caller.
    static const Open open = [] {
        void* library = ::dlopen("libdav1d.so.6", RTLD_NOW | RTLD_NOLOAD);
        return library ? reinterpret_cast<Open>(::dlsym(library, "dav1d_open")) : nullptr;
    }();
    if (!open || !settings)
        return DAV1D_ERR(ENOSYS);
    Dav1dSettings alone = *settings;
    alone.n_threads = 1;
    alone.max_frame_delay = 1;
    return open(context, &alone);
}
