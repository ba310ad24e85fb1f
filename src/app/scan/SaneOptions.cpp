/*
 * Maps scan settings to and from the option table of a SANE device and turns the frames of a
 * started scan into one QImage. Options are found by name through the Handle at each access, so a
 * descriptor is not used again after a set. Capabilities are read first, a source and duplex
 * switch are chosen from them into a job, the job is applied to the device, and the image is read
 * once the scan has been started. The settings themselves live in the device, so the order of the
 * sets matters. Failures come back as a SANE status or an empty result.
 */
#include "app/scan/SaneOptions_p.h"

#include "app/scan/SaneWorker_p.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace kestrovalen::sane {

namespace {

// The index is what control() takes; the descriptor is borrowed from the handle, not freed here,
// and should be used before the next set, which may reload it.
struct Option {
    SANE_Int index;
    const SANE_Option_Descriptor* descriptor;
};

// Looked up by name every time: setting one option may reload the others.
std::optional<Option> find(Handle& handle, const char* name)
{
    // Option 0 holds the number of options, itself included, so a count of 5 means the named ones
    // are at 1 to 4.
    SANE_Int count = 0;
    if (handle.control(0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    for (SANE_Int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* descriptor = handle.descriptor(i);
        // Both pointers are checked because strcmp must not get null. The first option with the
        // name wins.
        if (descriptor && descriptor->name && std::strcmp(descriptor->name, name) == 0)
            return Option {i, descriptor};
    }
    return std::nullopt;
}

// True only for options that fill exactly one SANE_Word. A table of 256 words also has an integer
// type, but its value would run past the single word that number() and setNumber() pass.
bool isNumeric(const SANE_Option_Descriptor* descriptor)
{
    return (descriptor->type == SANE_TYPE_INT || descriptor->type == SANE_TYPE_FIXED || descriptor->type == SANE_TYPE_BOOL)
           && descriptor->size == SANE_Int(sizeof(SANE_Word));
}

// SANE_TYPE_FIXED is fixed point with 16 fraction bits, so the word 98304 reads as 1.5; other
// types hold the plain integer.
double toDouble(const SANE_Option_Descriptor* descriptor, SANE_Word word)
{
    return descriptor->type == SANE_TYPE_FIXED ? SANE_UNFIX(word) : double(word);
}

SANE_Word toWord(const SANE_Option_Descriptor* descriptor, double value)
{
    return descriptor->type == SANE_TYPE_FIXED ? SANE_FIX(value) : SANE_Word(std::lround(value));
}

// A copy of a range constraint in the option's own unit, which stays usable after the descriptor
// is reloaded. A `quant` of 0 means that there is no step.
struct Range {
    double min;
    double max;
    double quant;
};

// The constraint is a union, so its type must be checked before the range pointer is read; an
// option with a list or no constraint gives none.
std::optional<Range> rangeOf(const SANE_Option_Descriptor* descriptor)
{
    if (descriptor->constraint_type != SANE_CONSTRAINT_RANGE || !descriptor->constraint.range)
        return std::nullopt;
    const SANE_Range* range = descriptor->constraint.range;
    return Range {toDouble(descriptor, range->min), toDouble(descriptor, range->max), toDouble(descriptor, range->quant)};
}

// Options in pixels are turned away, since callers compute with the result in millimetres, and so
// are inactive ones.
std::optional<Range> millimetreRange(Handle& handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return std::nullopt;
    return rangeOf(option->descriptor);
}

// Sorted and without duplicates, in whole numbers. Empty when the option is missing, not a single
// number, or has neither a word list nor a range.
QList<qint64> resolutionsOf(Handle& handle)
{
    const std::optional<Option> option = find(handle, "resolution");
    if (!option || !isNumeric(option->descriptor))
        return {};
    const SANE_Option_Descriptor* descriptor = option->descriptor;
    QList<qint64> values;
    if (descriptor->constraint_type == SANE_CONSTRAINT_WORD_LIST && descriptor->constraint.word_list) {
        const SANE_Word* list = descriptor->constraint.word_list;
        // The first word of the list is its length, so {3, 300, 75, 150} has its values at 1 to 3
        // and ends up as 75, 150, 300.
        for (SANE_Word i = 1; i <= list[0]; ++i)
            values.append(std::llround(toDouble(descriptor, list[i])));
    } else if (const std::optional<Range> range = rangeOf(descriptor)) {
        // A range allows any value; offer the usual steps within it.
        static constexpr std::array<qint64, 10> common {75, 100, 150, 200, 240, 300, 400, 600, 1200, 2400};
        for (const qint64 value : common) {
            // Steps count from the minimum, not from zero: with a minimum of 50 and a step of 25,
            // 75 fits, while 240 leaves 190, which is 15 off a step. For a value below the minimum
            // the remainder is not positive and passes, so the bounds test below is still needed.
            const bool onStep = range->quant <= 0 || std::fmod(double(value) - range->min, range->quant) < 1e-6;
            if (double(value) >= range->min && double(value) <= range->max && onStep)
                values.append(value);
        }
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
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
    // Whole names are tried over all modes before parts of names: with "Color Lineart" listed
    // ahead of "Color", the plain "Color" is still the one chosen.
    for (const QString& mode : modes)
        if (exact.contains(mode.toLower()))
            return mode;
    // Reached only without a whole match, for names such as "24bit Color". The order of the
    // device's list decides between several.
    for (const QString& mode : modes)
        for (const QString& word : exact)
            if (mode.toLower().contains(word))
                return mode;
    // An empty result makes applyJob() leave the device's mode alone.
    return {};
}

// Sets an option in millimetres to `from` plus `length`, cut to the option's range: from 0 with a
// length of 297 and a maximum of 290 sets 290. An option that is missing or in another unit is
// left alone, and the status of the set is dropped.
void setLength(Handle& handle, const char* name, double from, double length)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM)
        return;
    const std::optional<Range> range = rangeOf(option->descriptor);
    const double value = range ? std::clamp(from + length, range->min, range->max) : from + length;
    // The option is passed on by name, so setNumber() looks it up again and checks that it is
    // active and settable.
    setNumber(handle, name, value);
}

// Without a range there is no known minimum, and the option keeps its value.
void setToMinimum(Handle& handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->unit != SANE_UNIT_MM)
        return;
    if (const std::optional<Range> range = rangeOf(option->descriptor))
        setNumber(handle, name, range->min);
}

// Gives the lower bound and not the current value, so it agrees with what setToMinimum() asked
// for.
std::optional<double> startOf(Handle& handle, const char* name)
{
    if (const std::optional<Range> range = millimetreRange(handle, name))
        return range->min;
    return std::nullopt;
}

// `index` counts samples, not bytes. A 16-bit sample is in the machine's byte order, so it is
// copied into a quint16, which also avoids an unaligned read, and its high part is kept: 0xABCD
// becomes 0xAB. Any other depth is read as one byte a sample, so callers must keep 1-bit data
// away.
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

const SANE_Option_Descriptor* OpenHandle::descriptor(SANE_Int option)
{
    return sane_get_option_descriptor(m_handle, option);
}

SANE_Status OpenHandle::control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info)
{
    return sane_control_option(m_handle, option, action, value, info);
}

SANE_Status OpenHandle::parameters(SANE_Parameters& parameters)
{
    return sane_get_parameters(m_handle, &parameters);
}

// Needed once for each frame, not once for each image: readImage() calls it between the frames of
// a scan, after its caller has started the first.
SANE_Status OpenHandle::start()
{
    return sane_start(m_handle);
}

SANE_Status OpenHandle::read(SANE_Byte* data, SANE_Int size, SANE_Int& length)
{
    return sane_read(m_handle, data, size, &length);
}

// Meant for failures: SANE_STATUS_GOOD and SANE_STATUS_EOF have no case of their own and would
// come out as unknown.
ScanError::Case errorCase(SANE_Status status)
{
    // Switching on an int lets the plain numbers 12 and 13 stand beside the enumerators.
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

// The tests run from first to last and the first hit decides. `value` is kept in its own spelling,
// because that is the text setString() later sends back to the device.
std::optional<Capabilities::Source> classifySource(const QString& value)
{
    const QString name = value.toLower();
    const bool duplex = name.contains(QLatin1String("duplex"));
    if (name.contains(QLatin1String("flatbed")) || name.contains(QLatin1String("platen")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::flatbed, false};
    // A name that says only "duplex" counts as a feeder too.
    if (name.contains(QLatin1String("adf")) || name.contains(QLatin1String("feeder"))
        || name.contains(QLatin1String("automatic document")) || duplex)
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::documentFeeder, duplex};
    // Has to come before the transparency test, or "Negative Transparency" would be taken for a
    // positive one.
    if (name.contains(QLatin1String("negative")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::negativeTransparency, false};
    if (name.contains(QLatin1String("transparency")) || name.contains(QLatin1String("slide")))
        return Capabilities::Source {value, ScannerFunctionalUnit::Type::positiveTransparency, false};
    // Names that fit no kind, such as "Auto", are left out of the sources by readCapabilities().
    return std::nullopt;
}

namespace {

bool saysDuplex(const QString& value)
{
    return value.contains(QLatin1String("duplex"), Qt::CaseInsensitive);
}

// A switch for both sides beside the sources, as backends without a duplex
// source have it: a yes/no "duplex", or a list ("adf-mode", "duplex") with a
// duplex value and a one-sided one. Only while it is active: backends keep
// it, inactive, also where the feeder has no second side.
std::optional<Capabilities::DuplexSwitch> duplexSwitch(Handle& handle)
{
    // "duplex" is preferred; one that is missing, inactive or of an unfit type lets the search go
    // on to "adf-mode".
    for (const char* name : {"duplex", "adf-mode"}) {
        const std::optional<Option> option = find(handle, name);
        if (!option || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap) || !SANE_OPTION_IS_SETTABLE(option->descriptor->cap))
            continue;
        // The on and off texts stay empty here, since applyJob() sets a yes/no switch as a number.
        if (option->descriptor->type == SANE_TYPE_BOOL)
            return Capabilities::DuplexSwitch {QByteArray(name), true, {}, {}};
        if (option->descriptor->type != SANE_TYPE_STRING)
            continue;
        const QStringList values = stringList(handle, name);
        const auto on = std::find_if(values.cbegin(), values.cend(), saysDuplex);
        const auto off = std::find_if(values.cbegin(), values.cend(), [](const QString& value) { return !saysDuplex(value); });
        // Both values are needed to switch either way: "Simplex" and "Duplex" give off and on,
        // while a list with "Duplex" alone is no switch.
        if (on != values.cend() && off != values.cend())
            return Capabilities::DuplexSwitch {QByteArray(name), false, *on, *off};
    }
    return std::nullopt;
}

} // namespace

// Only reads and sets nothing, so the resolutions and ranges are those the device reports under
// its current source and may differ under another.
Capabilities readCapabilities(Handle& handle)
{
    Capabilities capabilities;
    for (const QString& value : stringList(handle, "source"))
        if (const std::optional<Capabilities::Source> source = classifySource(value))
            capabilities.sources.append(*source);
    if (const std::optional<Option> option = find(handle, "source");
        option && option->descriptor->type == SANE_TYPE_STRING && option->descriptor->size > 0) {
        // The extra zero byte ends the text even if the backend fills the whole size the
        // descriptor gives.
        std::vector<char> text(size_t(option->descriptor->size) + 1, '\0');
        if (handle.control(option->index, SANE_ACTION_GET_VALUE, text.data(), nullptr) == SANE_STATUS_GOOD)
            capabilities.currentSource = QString::fromUtf8(text.data());
    }
    capabilities.duplexSwitch = duplexSwitch(handle);
    capabilities.resolutions = resolutionsOf(handle);
    if (const std::optional<double> resolution = number(handle, "resolution"))
        capabilities.resolution = std::llround(*resolution);
    const std::optional<Range> left = millimetreRange(handle, "tl-x");
    const std::optional<Range> top = millimetreRange(handle, "tl-y");
    const std::optional<Range> right = millimetreRange(handle, "br-x");
    const std::optional<Range> bottom = millimetreRange(handle, "br-y");
    // All four edges must be known, active and in millimetres. The bed spans from the smallest
    // left edge to the largest right edge: 0 and 215.9 make it 215.9 wide. Otherwise the size
    // keeps its initial value.
    if (left && top && right && bottom && right->max > left->min && bottom->max > top->min)
        capabilities.bedMillimetres = QSizeF(right->max - left->min, bottom->max - top->min);
    return capabilities;
}

bool feederDuplex(const Capabilities& capabilities)
{
    const bool bySource = std::any_of(capabilities.sources.cbegin(), capabilities.sources.cend(),
        [](const Capabilities::Source& source) { return source.duplex; });
    return bySource || capabilities.duplexSwitch.has_value();
}

// An exact match on the duplex flag returns at once; otherwise the first source of the type
// serves. With "ADF Duplex" as the only feeder source, a one-sided request still gets it. None
// means that no source has this type.
std::optional<QString> sourceValue(const Capabilities& capabilities, ScannerFunctionalUnit::Type type, bool duplex)
{
    std::optional<QString> fallback;
    for (const Capabilities::Source& source : capabilities.sources) {
        if (source.type != type)
            continue;
        if (source.duplex == duplex)
            return source.value;
        if (!fallback)
            fallback = source.value;
    }
    return fallback;
}

// A duplex source takes precedence over a switch, which is used only for a feeder when no source
// is duplex.
void chooseSource(ScanJob& job, const Capabilities& capabilities, ScannerFunctionalUnit::Type type, bool duplex)
{
    const bool feeder = type == ScannerFunctionalUnit::Type::documentFeeder;
    const bool duplexSource = std::any_of(capabilities.sources.cbegin(), capabilities.sources.cend(),
        [](const Capabilities::Source& source) { return source.duplex; });
    // An empty source tells applyJob() to leave the device's source as it is.
    job.source = sourceValue(capabilities, type, feeder && duplex && duplexSource).value_or(QString());
    // Cleared first, because the job may still carry the choice made for another unit.
    job.duplexSwitch.reset();
    job.duplex = false;
    // A switch is set either way, so a second side chosen last time does not stay on.
    if (feeder && !duplexSource && capabilities.duplexSwitch) {
        job.duplexSwitch = capabilities.duplexSwitch;
        // `job.duplex` is only the position of the switch; it stays false when a duplex source
        // does the work.
        job.duplex = duplex;
    }
}

std::optional<ScannerDevice::Transport> transportOf(const QString& deviceName)
{
    // SANE names are "backend:address", and the address says how the device
    // is reached: "libusb:001:004", "hpaio:/usb/…", "brother4:bus2;dev1",
    // "utsushi:esci:usb:/sys/…" for USB; "hpaio:/net/…", "epson2:net:…",
    // "escl:http…" over the network. SANE's own network backends ("net",
    // "escl", "airscan") reach even a USB scanner through another computer.
    const QStringList parts = deviceName.toLower().split(u':');
    static const QStringList networkBackends {QStringLiteral("net"), QStringLiteral("escl"), QStringLiteral("airscan")};
    // Tested before the USB patterns, so "net:host:epson2:libusb:001:004" counts as network
    // although it names a USB address further on. split() keeps empty parts, so even an empty name
    // has a first one.
    if (networkBackends.contains(parts.constFirst()))
        return ScannerDevice::Transport::network;
    // Anchored at both ends, so a part must be exactly of the form "bus2;dev1".
    static const QRegularExpression usbBus(QStringLiteral("^bus\\d+;dev\\d+$"));
    for (const QString& part : parts) {
        if (part == QLatin1String("libusb") || part == QLatin1String("usb") || part.startsWith(QLatin1String("/usb/"))
            || part.contains(usbBus))
            return ScannerDevice::Transport::usb;
    }
    for (const QString& part : parts) {
        if (part == QLatin1String("net") || part.startsWith(QLatin1String("/net/")) || part.startsWith(QLatin1String("http")))
            return ScannerDevice::Transport::network;
    }
    return std::nullopt;
}

// None when the option is missing, inactive, not a single number or cannot be read; a yes/no
// option gives 0 or 1.
std::optional<double> number(Handle& handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || !isNumeric(option->descriptor) || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return std::nullopt;
    SANE_Word word = 0;
    if (handle.control(option->index, SANE_ACTION_GET_VALUE, &word, nullptr) != SANE_STATUS_GOOD)
        return std::nullopt;
    return toDouble(option->descriptor, word);
}

// Returns SANE_STATUS_UNSUPPORTED without a set when the option cannot take a number now;
// applyJob() relies on that status to try other options for the resolution.
SANE_Status setNumber(Handle& handle, const char* name, double value)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || !isNumeric(option->descriptor) || !SANE_OPTION_IS_SETTABLE(option->descriptor->cap)
        || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return SANE_STATUS_UNSUPPORTED;
    // Any value but 0 becomes 1 for a yes/no option; rounding would turn 0.4 into 0. The backend
    // may adjust a value, which is not reported here because no info is asked for.
    SANE_Word word = option->descriptor->type == SANE_TYPE_BOOL ? SANE_Word(value != 0) : toWord(option->descriptor, value);
    return handle.control(option->index, SANE_ACTION_SET_VALUE, &word, nullptr);
}

SANE_Status setString(Handle& handle, const char* name, const QString& value)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->type != SANE_TYPE_STRING || option->descriptor->size <= 0
        || !SANE_OPTION_IS_SETTABLE(option->descriptor->cap) || !SANE_OPTION_IS_ACTIVE(option->descriptor->cap))
        return SANE_STATUS_UNSUPPORTED;
    const QByteArray utf8 = value.toUtf8();
    // The buffer has the full size the descriptor gives, since the backend may read that much. One
    // byte is kept for the closing zero: with a size of 8, "Automatic" is cut to the seven bytes
    // "Automat".
    std::vector<char> text(size_t(option->descriptor->size), '\0');
    std::memcpy(text.data(), utf8.constData(), std::min<size_t>(size_t(utf8.size()), text.size() - 1));
    return handle.control(option->index, SANE_ACTION_SET_VALUE, text.data(), nullptr);
}

// The descriptor's type decides how the text is read; the checks for active and settable are left
// to setString() and setNumber().
SANE_Status setFromText(Handle& handle, const char* name, const QByteArray& text)
{
    const std::optional<Option> option = find(handle, name);
    if (!option)
        return SANE_STATUS_UNSUPPORTED;
    switch (option->descriptor->type) {
    case SANE_TYPE_STRING:
        return setString(handle, name, QString::fromUtf8(text));
    case SANE_TYPE_BOOL: {
        const QByteArray word = text.toLower();
        // Case does not matter, and any text other than these three words switches the option off.
        return setNumber(handle, name, word == "yes" || word == "true" || word == "1" ? 1 : 0);
    }
    case SANE_TYPE_INT:
    case SANE_TYPE_FIXED: {
        bool ok = false;
        // Parsed with a decimal point whatever the locale, so "25.4" works, while "25,4" gives
        // SANE_STATUS_INVAL before anything is set.
        const double value = text.toDouble(&ok);
        return ok ? setNumber(handle, name, value) : SANE_STATUS_INVAL;
    }
    // Buttons and group headings have no value to set.
    default:
        return SANE_STATUS_UNSUPPORTED;
    }
}

// Whether the option is active is not checked, so callers that care, such as duplexSwitch(), test
// it themselves.
QStringList stringList(Handle& handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option || option->descriptor->constraint_type != SANE_CONSTRAINT_STRING_LIST
        || !option->descriptor->constraint.string_list)
        return {};
    QStringList values;
    // The list ends with a null pointer, not with a count as word lists do.
    for (const SANE_String_Const* entry = option->descriptor->constraint.string_list; *entry; ++entry)
        values.append(QString::fromUtf8(*entry));
    return values;
}

std::optional<QString> text(Handle& handle, const char* name)
{
    const std::optional<Option> option = find(handle, name);
    if (!option)
        return std::nullopt;
    // A string is read without asking whether the option is active; the numeric route below goes
    // through number(), which does ask.
    if (option->descriptor->type == SANE_TYPE_STRING && option->descriptor->size > 0) {
        std::vector<char> value(size_t(option->descriptor->size) + 1, '\0');
        if (handle.control(option->index, SANE_ACTION_GET_VALUE, value.data(), nullptr) != SANE_STATUS_GOOD)
            return std::nullopt;
        return QString::fromUtf8(value.data());
    }
    if (const std::optional<double> value = number(handle, name))
        return QString::number(*value);
    return std::nullopt;
}

// Must run before the scan is started. Apart from the resolution, which has a fallback, the status
// of each set is ignored, so a setting the device refuses does not stop the others.
void applyJob(Handle& handle, const ScanJob& job)
{
    // Source first: it may change the other options' ranges.
    if (!job.source.isEmpty())
        setString(handle, "source", job.source);
    if (job.duplexSwitch) {
        const Capabilities::DuplexSwitch& both = *job.duplexSwitch;
        if (both.isBool)
            setNumber(handle, both.option.constData(), job.duplex ? 1 : 0);
        else
            setString(handle, both.option.constData(), job.duplex ? both.on : both.off);
    }
    // Set ahead of the depth and resolution, because a new mode may reload those options.
    if (const QString mode = modeFor(stringList(handle, "mode"), job.pixelType); !mode.isEmpty())
        setString(handle, "mode", mode);
    setNumber(handle, "depth", job.depth);
    // Devices without a usable "resolution" may have one for each axis instead.
    if (job.resolution > 0 && setNumber(handle, "resolution", double(job.resolution)) != SANE_STATUS_GOOD) {
        setNumber(handle, "x-resolution", double(job.resolution));
        setNumber(handle, "y-resolution", double(job.resolution));
    }
    // The near corner moves to its minimum first, and the far corner is measured from there: with
    // a minimum of 5 and a width of 210, "br-x" is set to 215.
    if (job.areaMillimetres) {
        setToMinimum(handle, "tl-x");
        setToMinimum(handle, "tl-y");
        setLength(handle, "br-x", startOf(handle, "tl-x").value_or(0), job.areaMillimetres->width());
        setLength(handle, "br-y", startOf(handle, "tl-y").value_or(0), job.areaMillimetres->height());
        // The page options are lengths and not positions, so they start from 0 and not from the
        // corner.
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
QImage readLines(Handle& handle, const SANE_Parameters& parameters, SANE_Status& status)
{
    const bool gray = parameters.format == SANE_FRAME_GRAY;
    const int width = parameters.pixels_per_line;
    const int stride = parameters.bytes_per_line;
    // The bytes of a line that carry pixels. `stride` may be larger through padding: 100 colour
    // pixels need 300 bytes, and with a stride of 304 the last 4 are not copied.
    const int samples = gray ? width : 3 * width;
    // Holds for each early return below until a read fails with its own status or the image is
    // complete.
    status = SANE_STATUS_UNSUPPORTED;
    if (width <= 0 || stride < samples || parameters.lines <= 0)
        return {};
    QImage image(width, parameters.lines, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        return {};
    constexpr qsizetype chunk = 1 << 16;
    // At least one whole line fits, and after each round less than a line is left over, so there
    // is always room for the next read to make progress.
    std::vector<char> buffer(size_t(std::max<qsizetype>(chunk, stride)));
    qsizetype filled = 0; // bytes of an unfinished line at the buffer's start
    int line = 0;
    const qint64 expected = qint64(parameters.lines) * stride;
    qint64 received = 0;
    bool awaited = false;
    for (;;) {
        // Done once, after all announced bytes have come and before the read expected to report
        // the end. A short sheet gets to its end without it.
        if (!awaited && received >= expected) {
            SaneWorker::awaitBackendReaders();
            awaited = true;
        }
        SANE_Int length = 0;
        const SANE_Status read = handle.read(reinterpret_cast<SANE_Byte*>(buffer.data() + filled),
                                           SANE_Int(qsizetype(buffer.size()) - filled), length);
        if (read == SANE_STATUS_EOF)
            break;
        if (read != SANE_STATUS_GOOD) {
            // Lines already read are given up, so a cancelled or jammed scan gives no partial
            // page.
            status = read;
            return {};
        }
        filled += std::max<SANE_Int>(0, length);
        received += std::max<SANE_Int>(0, length);
        qsizetype offset = 0;
        // With a stride of 3000 and 65536 bytes in the buffer, 21 lines are taken and 2536 bytes
        // remain.
        for (; filled - offset >= stride; offset += stride) {
            // A backend that sends more lines than it announced: the rest is dropped.
            if (line < image.height())
                std::memcpy(image.scanLine(line++), buffer.data() + offset, size_t(samples));
        }
        if (offset > 0) {
            // The unfinished line goes to the front, so that the next read, which writes at
            // `filled`, continues it.
            std::memmove(buffer.data(), buffer.data() + offset, size_t(filled - offset));
            filled -= offset;
        }
    }
    if (line <= 0)
        return {};
    // Fewer lines than announced (a short sheet): keep what came.
    status = SANE_STATUS_GOOD;
    // Without the cut, the lines that never came would stay in the image with undefined content.
    return line < image.height() ? image.copy(0, 0, width, line) : image;
}

} // namespace

QImage readImage(Handle& handle, SANE_Status& status)
{
    std::array<QByteArray, 3> planes; // red, green, blue of a three-pass scan
    QByteArray single;
    SANE_Parameters parameters {};
    bool threePass = false;
    // One round for each frame. The parameters are asked for anew each time, because the format
    // changes from frame to frame in a three-pass scan.
    for (;;) {
        status = handle.parameters(parameters);
        if (status != SANE_STATUS_GOOD)
            return {};
        if (parameters.pixels_per_line <= 0 || parameters.bytes_per_line <= 0) {
            status = SANE_STATUS_UNSUPPORTED;
            return {};
        }
        // A frame announced larger than a page can be is refused at once; one
        // of unknown length (a sheet-fed scan) is cut off at that size.
        const qint64 maxLines = maxFramePixels / parameters.pixels_per_line;
        // With 2480 pixels a line the limit is 25806 lines. An unknown length is announced as -1
        // and passes here; the byte limit in the loop below holds it.
        if (parameters.lines > maxLines) {
            status = SANE_STATUS_NO_MEM;
            return {};
        }
        // Six bytes hold the largest pixel (colour, 16 bits a sample), whatever a line's padding.
        const qint64 maxBytes = std::min(maxLines * parameters.bytes_per_line, maxFramePixels * 6);
        // The direct route needs the height before the first read, to allocate the image. Unknown
        // lengths, other depths and three-pass scans are collected whole and converted further
        // down.
        if (!threePass && parameters.last_frame && parameters.depth == 8 && parameters.lines > 0
            && (parameters.format == SANE_FRAME_GRAY || parameters.format == SANE_FRAME_RGB))
            return readLines(handle, parameters, status);
        QByteArray data;
        if (parameters.lines > 0)
            data.reserve(qsizetype(parameters.lines) * parameters.bytes_per_line);
        constexpr qsizetype chunk = 1 << 18;
        const qint64 expected = qint64(parameters.lines) * parameters.bytes_per_line;
        bool awaited = false;
        for (;;) {
            // For an unknown length `expected` is negative, and the wait is skipped.
            if (!awaited && expected > 0 && data.size() >= expected) {
                SaneWorker::awaitBackendReaders();
                awaited = true;
            }
            const qsizetype used = data.size();
            // Room for a whole chunk is added before the read and cut back afterwards to what
            // came, so at the end of the frame or on an error nothing is added.
            data.resize(used + chunk);
            SANE_Int length = 0;
            const SANE_Status read =
                handle.read(reinterpret_cast<SANE_Byte*>(data.data() + used), SANE_Int(chunk), length);
            data.resize(used + (read == SANE_STATUS_GOOD ? std::max<SANE_Int>(0, length) : 0));
            if (read == SANE_STATUS_EOF)
                break;
            if (read != SANE_STATUS_GOOD) {
                status = read;
                return {};
            }
            // Tested after each chunk, so the data can exceed the limit by at most one chunk
            // before the scan is given up.
            if (data.size() > maxBytes) {
                status = SANE_STATUS_NO_MEM;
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
            // The red, green and blue enumerators follow one another, so the difference is 0, 1 or
            // 2, and the frames may come in any order.
            planes[size_t(parameters.format - SANE_FRAME_RED)] = std::move(data);
            break;
        default:
            status = SANE_STATUS_UNSUPPORTED;
            return {};
        }
        if (parameters.last_frame)
            break;
        // SANE wants a new start for each further frame; the next round then reads that frame's
        // parameters.
        status = handle.start();
        if (status != SANE_STATUS_GOOD)
            return {};
    }

    // These come from the last frame and are used for all three planes.
    const int width = parameters.pixels_per_line;
    const int stride = parameters.bytes_per_line;
    const int depth = parameters.depth;
    const qsizetype bytes = threePass ? planes[0].size() : single.size();
    // The height follows from the bytes received, not from the announced lines. An unfinished last
    // line is dropped: 1000000 bytes at a stride of 2550 make 392 lines, and 400 bytes are left
    // out.
    const int lines = stride > 0 ? int(bytes / stride) : 0;
    status = SANE_STATUS_UNSUPPORTED;
    if (width <= 0 || lines <= 0 || (depth != 1 && depth != 8 && depth != 16))
        return {};
    // Each plane of a three-pass scan carries one colour, so its lines count like grey ones.
    const int channels = threePass || parameters.format == SANE_FRAME_GRAY ? 1 : 3;
    // The least a line can take: 2550 pixels need 319 bytes at 1 bit and 5100 at 16 bits in grey.
    // A smaller stride is refused, because the loops below would read beyond the line.
    const qint64 lineBytes = depth == 1 ? (qint64(width) * channels + 7) / 8 : qint64(width) * channels * (depth / 8);
    if (lineBytes > stride)
        return {};
    if (threePass) {
        // sample() cannot read single bits, and every plane must reach as far as the red one; a
        // colour that never came has size 0 and ends here.
        if (depth == 1 || planes[1].size() < bytes || planes[2].size() < bytes)
            return {};
        QImage image(width, lines, QImage::Format_RGB888);
        if (image.isNull())
            return {};
        for (int y = 0; y < lines; ++y) {
            uchar* out = image.scanLine(y);
            for (int c = 0; c < 3; ++c) {
                const char* line = planes[size_t(c)].constData() + qsizetype(y) * stride;
                // Each plane fills every third byte: green, with `c` as 1, of pixel 2 goes to byte
                // 7.
                for (int x = 0; x < width; ++x)
                    out[3 * x + c] = sample(line, x, depth);
            }
        }
        status = SANE_STATUS_GOOD;
        return image;
    }
    const bool gray = parameters.format == SANE_FRAME_GRAY;
    // The line art branch below writes one byte a pixel, which fits only a grey image.
    if (!gray && depth == 1)
        return {};
    QImage image(width, lines, gray ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
    if (image.isNull())
        return {};
    const int samples = gray ? width : 3 * width;
    for (int y = 0; y < lines; ++y) {
        const char* line = single.constData() + qsizetype(y) * stride;
        uchar* out = image.scanLine(y);
        // Whole lines can be copied at 8 bits, leaving out the padding, while 16 bits are reduced
        // sample by sample. In line art the leftmost pixel is the highest bit: pixel 10 is in byte
        // 1 under the mask 0x20.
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
