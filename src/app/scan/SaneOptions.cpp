#include "app/scan/SaneOptions_p.h"

#include "app/scan/SaneWorker_p.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrovalen::sane {

namespace {

struct Option {
    SANE_Int index;
    const SANE_Option_Descriptor* descriptor;
};

// Looked up by name every time: setting one option may reload the others.
std::optional<Option> find(SANE_Handle handle, const char* name)
{
    SANE_Int count = 0;
    if (sane_control_option(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* descriptor = sane_get_option_descriptor(handle, i);
        if (descriptor && descriptor->name && std::strcmp(descriptor->name, name) == 0)
            return Option {i, descriptor};
    }
    return std::nullopt;
}

bool isNumeric(const SANE_Option_Descriptor* descriptor)
{
    return (descriptor->type == SANE_TYPE_INT || descriptor->type == SANE_TYPE_FIXED || descriptor->type == SANE_TYPE_BOOL)
           && descriptor->size == SANE_Int(sizeof(SANE_Word));
}

double toDouble(const SANE_Option_Descriptor* descriptor, SANE_Word word)
{
    return descriptor->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : double(word);
}

SANE_Word toWord(const SANE_Option_Descriptor* descriptor, double value)
{
    return descriptor->type == SANE_TYPE_FIXED ? SANE_FIX(value) : SANE_Word(std::lround(value));
}

struct Range {
    double min;
    double max;
    double quant;
};

std::optional<Range> rangeOf(const SANE_Option_Descriptor* descriptor)
{
    if (descriptor->constraint_type != SANE_CONSTRAINT_RANGE || !descriptor->constraint.range)
        return std::nullopt;
    const SANE_Range* range = descriptor->constraint.range;
    return Range {toDouble(descriptor, range->min), toDouble(descriptor, range->max), toDouble(descriptor, range->quant)};
}

std::optional<Range> millimetreRange(SANE_Handle handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return std::nullopt;
    return rangeOf(option->descriptor);
}

QList<qint64> resolutionsOf(SANE_Handle handle)
{
    const std::optional<Option> option = find(handle, "resolution");
    if (!option || !isNumeric(option->descriptor))
        return {};
    const SANE_Option_Descriptor* descriptor = option->descriptor;
    QList<qint64> values;
    if (descriptor->constraint_type == SANE_CONSTRAINT_WORD_LIST && descriptor->constraint.word_list) {
        const SANE_Word* list = descriptor->constraint.word_list;
        for (SANE_Word i = 1; i <= list[0]; ++i)
            values.append(std::llround(toDouble(descriptor, list[i])));
    } else if (const std::optional<Range> range = rangeOf(descriptor)) {
        // A range allows any value; offer the usual steps within it.
        static constexpr std::array<qint64, 10> common {75, 100, 150, 200, 240, 300, 400, 600, 1200, 2400};
        for (const qint64 value : common) {
            const bool onStep = range->quant <= 0 || std::fmod(double(value) - range->min, range->quant) < 1e-6;
            if (double(value) >= range->min && double(value) <= range->max && onStep)
                values.append(value);
        }
    }
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// The first mode whose name says grey or colour.
QString modeFor(const QStringList& modes, ScannerFunctionalUnit::PixelDataType type)
{
    const QStringList exact = type == ScannerFunctionalUnit::PixelDataType::gray
                                  ? QStringList {QStringLiteral("gray"), QStringLiteral("grey"), QStringLiteral("grayscale")}
                                  : QStringList {QStringLiteral("color"), QStringLiteral("colour"), QStringLiteral("rgb")};
    for (const QString& mode : modes)
        if (exact.contains(mode.toLower()))
            return mode;
    for (const QString& mode : modes)
        for (const QString& word : exact)
            if (mode.toLower().contains(word))
                return mode;
    return {};
}

void setLength(SANE_Handle handle, const char* name, double from, double length)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM)
        return;
    const std::optional<Range> range = rangeOf(option->descriptor);
    const double value = range ? std::clamp(from + length, range->min, range->max) : from + length;
    setNumber(handle, name, value);
}

void setToMinimum(SANE_Handle handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM)
        return;
    if (const std::optional<Range> range = rangeOf(option->descriptor))
        setNumber(handle, name, range->min);
}

std::optional<double> startOf(SANE_Handle handle, const char* name)
{
    if (const std::optional<Range> range = millimetreRange(handle, name))
        return range->min;
    return std::nullopt;
}

quint8 sample(const char* line, int index, int depth)
{
    if (depth == 16) {
        quint16 value = 0;
        std::memcpy(&value, line + 2 * index, 2);
        return quint8(value >> 8);
    }
    return quint8(line[index]);
}

} // namespace

ScanError::Case errorCase(SANE_Status status)
{
    switch (int(status)) {
    case SANE_STATUS_UNSUPPORTED:
        return ScanError::Case::unsupported;
    case SANE_STATUS_CANCELLED:
        return ScanError::Case::cancelled;
    case SANE_STATUS_DEVICE_BUSY:
        return ScanError::Case::inUse;
    case SANE_STATUS_INVAL:
        return ScanError::Case::invalid;
    case SANE_STATUS_JAMMED:
        return ScanError::Case::jammed;
    case SANE_STATUS_NO_DOCS:
        return ScanError::Case::noDocuments;
    case SANE_STATUS_COVER_OPEN:
        return ScanError::Case::coverOpen;
    case SANE_STATUS_IO_ERROR:
        return ScanError::Case::ioError;
    case SANE_STATUS_NO_MEM:
        return ScanError::Case::noMemory;
    case SANE_STATUS_ACCESS_DENIED:
        return ScanError::Case::accessDenied;
    case 12: // warming up, from later SANE versions
        return ScanError::Case::warmingUp;
    case 13: // transport lock, likewise
        return ScanError::Case::locked;
    default:
        return ScanError::Case::unknown;
    }
}

std::optional<Capabilities::Source> classifySource(const QString& value)
{
    const QString name = value.toLower();
    const bool duplex = name.contains(QLatin1String("duplex"));
    if (name.contains(QLatin1String("flatbed")) || name.contains(QLatin1String("platen")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::flatbed, false};
    if (name.contains(QLatin1String("adf")) || name.contains(QLatin1String("feeder"))
        || name.contains(QLatin1String("automatic document")) || duplex)
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::documentFeeder, duplex};
    if (name.contains(QLatin1String("negative")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::negativeTransparency, false};
    if (name.contains(QLatin1String("transparency")) || name.contains(QLatin1String("slide")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::positiveTransparency, false};
    return std::nullopt;
}

Capabilities readCapabilities(SANE_Handle handle)
{
    Capabilities capabilities;
    for (const QString& value : stringList(handle, "source"))
        if (const std::optional<Capabilities::Source> source = classifySource(value))
            capabilities.sources.append(*source);
    if (const std::optional<Option> option = find(handle, "source");
        option && option->descriptor->type == SANE_TYPE_STRING && option->descriptor->size > 0) {
        std::vector<char> text(size_t(option->descriptor->size) + 1, '\0');
        if (sane_control_option(handle, option->index, SANE_ACTION_GET_VALUE, text.data(), nullptr) == SANE_STATUS_GOOD)
            capabilities.currentSource = QString::fromUtf8(text.data());
    }
    capabilities.resolutions = resolutionsOf(handle);
    if (const std::optional<double> resolution = number(handle, "resolution"))
        capabilities.resolution = std::llround(*resolution);
    const std::optional<Range> left = millimetreRange(handle, "tl-x");
    const std::optional<Range> top = millimetreRange(handle, "tl-y");
    const std::optional<Range> right = millimetreRange(handle, "br-x");
    const std::optional<Range> bottom = millimetreRange(handle, "br-y");
    if (left && top && right && bottom)
        capabilities.bedMillimetres = QSizeF(right->max - left->min, bottom->max - top->min);
    return capabilities;
}

std::optional<double> number(SANE_Handle handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || !isNumeric(option->descriptor) || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return std::nullopt;
    SANE_Word word = 0;
    if (sane_control_option(handle, option->index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    return toDouble(option->descriptor, word);
}

SANE_Status setNumber(SANE_Handle handle, const char* name, double value)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || !isNumeric(option->descriptor) || !SANE_OPTION_IS_SETTABLE(option->descriptor->cap)
        || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return SANE_STATUS_UNSUPPORTED;
    SANE_Word word = option->descriptor->type == SANE_TYPE_BOOL ? SANE_Word(value != 0) : toWord(option->descriptor, value);
    return sane_control_option(handle, option->index, SANE_ACTION_SET_VALUE, &word, nullptr);
}

SANE_Status setString(SANE_Handle handle, const char* name, const QString& value)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->type != SANE_TYPE_STRING || option->descriptor->size <= 0
        || !SANE_OPTION_IS_SETTABLE(option->descriptor->cap) || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return SANE_STATUS_UNSUPPORTED;
    const QByteArray utf8 = value.toUtf8();
    std::vector<char> text(size_t(option->descriptor->size), '\0');
    std::memcpy(text.data(), utf8.constData(), std::min<size_t>(size_t(utf8.size()), text.size() - 1));
    return sane_control_option(handle, option->index, SANE_ACTION_SET_VALUE, text.data(), nullptr);
}

SANE_Status setFromText(SANE_Handle handle, const char* name, const QByteArray& text)
{
    const std::optional<Option> option = find(handle, name);
    if (!option)
        return SANE_STATUS_UNSUPPORTED;
    switch (option->descriptor->type) {
    case SANE_TYPE_STRING:
        return setString(handle, name, QString::fromUtf8(text));
    case SANE_TYPE_BOOL: {
        const QByteArray word = text.toLower();
        return setNumber(handle, name, word == "yes" || word == "true" || word == "1" ? 1 : 0);
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        bool ok = false;
        const double value = text.toDouble(&ok);
        return ok ? setNumber(handle, name, value) : SANE_STATUS_INVAL;
    }
    default:
        return SANE_STATUS_UNSUPPORTED;
    }
}

QStringList stringList(SANE_Handle handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->constraint_type != SANE_CONSTRAINT_STRING_LIST
        || !option->descriptor->constraint.string_list)
        return {};
    QStringList values;
    for (const SANE_String_Const* entry = option->descriptor->constraint.string_list; *entry; ++entry)
        values.append(QString::fromUtf8(*entry));
    return values;
}

void applyJob(SANE_Handle handle, const ScanJob& job)
{
    // Source first: it may change the other options' ranges.
    if (!job.source.isEmpty())
        setString(handle, "source", job.source);
    if (const QString mode = modeFor(stringList(handle, "mode"), job.pixelType); !mode.isEmpty())
        setString(handle, "mode", mode);
    setNumber(handle, "depth", job.depth);
    if (job.resolution > 0 && setNumber(handle, "resolution", double(job.resolution)) != SANE_STATUS_GOOD) {
        setNumber(handle, "x-resolution", double(job.resolution));
        setNumber(handle, "y-resolution", double(job.resolution));
    }
    if (job.areaMillimetres) {
        setToMinimum(handle, "tl-x");
        setToMinimum(handle, "tl-y");
        setLength(handle, "br-x", startOf(handle, "tl-x").value_or(0), job.areaMillimetres->width());
        setLength(handle, "br-y", startOf(handle, "tl-y").value_or(0), job.areaMillimetres->height());
        if (job.feeder) {
            // Sheet-fed backends size the paper itself.
            setLength(handle, "page-width", 0, job.areaMillimetres->width());
            setLength(handle, "page-height", 0, job.areaMillimetres->height());
        }
    }
}

namespace {

// The common frame (one pass, grey or colour, 8 bits, its height known),
// read straight into the image through one small buffer: a page never lies
// in memory twice, which at 300 dpi in colour saves copying and faulting in
// some 17 MB per sheet.
QImage readLines(SANE_Handle handle, const SANE_Parameters& parameters, SANE_Status& status)
{
    const bool gray = parameters.format == SANE_FRAME_GRAY;
    const int width = parameters.pixels_per_line;
    const int stride = parameters.bytes_per_line;
    const int samples = gray ? width : 3 * width;
    status = SANE_STATUS_UNSUPPORTED;
    if (width <= 0 || stride < samples || parameters.lines <= 0)
        return {};
    QImage image(width, parameters.lines, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        return {};
    constexpr qsizetype chunk = 1 << 16;
    std::vector<char> buffer(size_t(std::max<qsizetype>(chunk, stride)));
    qsizetype filled = 0; // bytes of an unfinished line at the buffer's start
    int line = 0;
    const qint64 expected = qint64(parameters.lines) * stride;
    qint64 received = 0;
    bool awaited = false;
    for (;;) {
        if (!awaited && received >= expected) {
            SaneWorker::awaitBackendReaders();
            awaited = true;
        }
        SANE_Int length = 0;
        const SANE_Status read = sane_read(handle, reinterpret_cast<SANE_Byte*>(buffer.data() + filled),
                                           SANE_Int(qsizetype(buffer.size()) - filled), &length);
        if (read == SANE_STATUS_EOF)
            break;
        if (read != SANE_STATUS_GOOD) {
            status = read;
            return {};
        }
        filled += std::max<SANE_Int>(0, length);
        received += std::max<SANE_Int>(0, length);
        qsizetype offset = 0;
        for (; filled - offset >= stride; offset += stride) {
            // A backend that sends more lines than it announced: the rest is dropped.
            if (line < image.height())
                std::memcpy(image.scanLine(line++), buffer.data() + offset, size_t(samples));
        }
        if (offset > 0) {
            std::memmove(buffer.data(), buffer.data() + offset, size_t(filled - offset));
            filled -= offset;
        }
    }
    if (line <= 0)
        return {};
    // Fewer lines than announced (a short sheet): keep what came.
    status = SANE_STATUS_GOOD;
    return line < image.height() ? image.copy(0, 0, width, line) : image;
}

} // namespace

QImage readImage(SANE_Handle handle, SANE_Status& status)
{
    std::array<QByteArray, 3> planes; // red, green, blue of a three-pass scan
    QByteArray single;
    SANE_Parameters parameters {};
    bool threePass = false;
    for (;;) {
        status = sane_get_parameters(handle, &parameters);
        if (status != SANE_STATUS_GOOD)
            return {};
        if (!threePass && parameters.last_frame && parameters.depth == 8 && parameters.lines > 0
            && (parameters.format == SANE_FRAME_GRAY || parameters.format == SANE_FRAME_RGB))
            return readLines(handle, parameters, status);
        QByteArray data;
        if (parameters.lines > 0 && parameters.bytes_per_line > 0)
            data.reserve(qsizetype(parameters.lines) * parameters.bytes_per_line);
        constexpr qsizetype chunk = 1 << 18;
        const qint64 expected = qint64(parameters.lines) * parameters.bytes_per_line;
        bool awaited = false;
        for (;;) {
            if (!awaited && expected > 0 && data.size() >= expected) {
                SaneWorker::awaitBackendReaders();
                awaited = true;
            }
            const qsizetype used = data.size();
            data.resize(used + chunk);
            SANE_Int length = 0;
            const SANE_Status read =
                sane_read(handle, reinterpret_cast<SANE_Byte*>(data.data() + used), SANE_Int(chunk), &length);
            data.resize(used + (read == SANE_STATUS_GOOD ? std::max<SANE_Int>(0, length) : 0));
            if (read == SANE_STATUS_EOF)
                break;
            if (read != SANE_STATUS_GOOD) {
                status = read;
                return {};
            }
        }
        switch (parameters.format) {
        case SANE_FRAME_GRAY:
        case SANE_FRAME_RGB:
            single = std::move(data);
            break;
        case SANE_FRAME_RED:
        case SANE_FRAME_GREEN:
        case SANE_FRAME_BLUE:
            threePass = true;
            planes[size_t(parameters.format - SANE_FRAME_RED)] = std::move(data);
            break;
        default:
            status = SANE_STATUS_UNSUPPORTED;
            return {};
        }
        if (parameters.last_frame)
            break;
        status = sane_start(handle);
        if (status != SANE_STATUS_GOOD)
            return {};
    }

    const int width = parameters.pixels_per_line;
    const int stride = parameters.bytes_per_line;
    const int depth = parameters.depth;
    const qsizetype bytes = threePass ? planes[0].size() : single.size();
    const int lines = stride > 0 ? int(bytes / stride) : 0;
    status = SANE_STATUS_UNSUPPORTED;
    if (width <= 0 || lines <= 0 || (depth != 1 && depth != 8 && depth != 16))
        return {};
    const int channels = threePass || parameters.format == SANE_FRAME_GRAY ? 1 : 3;
    const qint64 lineBytes = depth == 1 ? (qint64(width) * channels + 7) / 8 : qint64(width) * channels * (depth / 8);
    if (lineBytes > stride)
        return {};
    if (threePass) {
        if (depth == 1 || planes[1].size() < bytes || planes[2].size() < bytes)
            return {};
        QImage image(width, lines, QImage::Format_RGB888);
        if (image.isNull())
            return {};
        for (int y = 0; y < lines; ++y) {
            uchar* out = image.scanLine(y);
            for (int c = 0; c < 3; ++c) {
                const char* line = planes[size_t(c)].constData() + qsizetype(y) * stride;
                for (int x = 0; x < width; ++x)
                    out[3 * x + c] = sample(line, x, depth);
            }
        }
        status = SANE_STATUS_GOOD;
        return image;
    }
    const bool gray = parameters.format == SANE_FRAME_GRAY;
    if (!gray && depth == 1)
        return {};
    QImage image(width, lines, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const int samples = gray ? width : 3 * width;
    for (int y = 0; y < lines; ++y) {
        const char* line = single.constData() + qsizetype(y) * stride;
        uchar* out = image.scanLine(y);
        if (depth == 8) {
            std::memcpy(out, line, size_t(samples));
        } else if (depth == 16) {
            for (int x = 0; x < samples; ++x)
                out[x] = sample(line, x, 16);
        } else {
            // Line art: a set bit is black.
            for (int x = 0; x < width; ++x)
                out[x] = (uchar(line[x >> 3]) & (0x80 >> (x & 7))) ? 0 : 255;
        }
    }
    status = SANE_STATUS_GOOD;
    return image;
}

} // namespace kestrovalen::sane
