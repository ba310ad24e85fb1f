#pragma once

#include "app/scan/SaneTypes_p.h"
#include "app/scan/ScanError.h"
#include "app/scan/ScannerDevice.h"

#include <QImage>
#include <QStringList>

#include <sane/sane.h>

#include <optional>

// Helpers on an open SANE device; worker thread only.
namespace kestrovalen::sane {

// The calls the helpers make on an open device: SANE's own on a handle in
// the application; a table of options in tests of the shapes of backends
// that SANE's test scanner cannot take.
class Handle {
public:
    virtual ~Handle() = default;
    virtual const SANE_Option_Descriptor* descriptor(SANE_Int option) = 0;
    virtual SANE_Status control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) = 0;
    virtual SANE_Status parameters(SANE_Parameters& parameters) = 0;
    virtual SANE_Status start() = 0;
    virtual SANE_Status read(SANE_Byte* data, SANE_Int size, SANE_Int& length) = 0;
};

// A handle that sane_open gave.
class OpenHandle final : public Handle {
public:
    explicit OpenHandle(SANE_Handle handle)
        : m_handle(handle)
    {
    }
    const SANE_Option_Descriptor* descriptor(SANE_Int option) override;
    SANE_Status control(SANE_Int option, SANE_Action action, void* value, SANE_Int* info) override;
    SANE_Status parameters(SANE_Parameters& parameters) override;
    SANE_Status start() override;
    SANE_Status read(SANE_Byte* data, SANE_Int size, SANE_Int& length) override;

private:
    SANE_Handle m_handle;
};

// A frame larger than this could never become a page: the page processing
// decodes no more pixels.
inline constexpr qint64 maxFramePixels = 64'000'000;

ScanError::Case errorCase(SANE_Status status);

Capabilities readCapabilities(Handle& handle);
// The kind of unit a "source" value names, with its duplex flag.
std::optional<Capabilities::Source> classifySource(const QString& value);
// Whether the feeder scans both sides: by a source of its own or a switch.
bool feederDuplex(const Capabilities& capabilities);
// The source value for a unit: a plain one before a duplex one.
std::optional<QString> sourceValue(const Capabilities& capabilities, ScannerFunctionalUnit::Type type, bool duplex);
// The job's source, and its duplex switch where the device has one, for a
// unit of `type`, both sides when `duplex`.
void chooseSource(ScanJob& job, const Capabilities& capabilities, ScannerFunctionalUnit::Type type, bool duplex);
// USB or network, from the device's SANE name; none when the name does not say.
std::optional<ScannerDevice::Transport> transportOf(const QString& deviceName);

std::optional<double> number(Handle& handle, const char* name);
SANE_Status setNumber(Handle& handle, const char* name, double value);
SANE_Status setString(Handle& handle, const char* name, const QString& value);
// Any settable option from its text: a word for strings, a number or yes/no otherwise.
SANE_Status setFromText(Handle& handle, const char* name, const QByteArray& text);
QStringList stringList(Handle& handle, const char* name);
// The option's value as text: a string as it stands, a number as digits.
std::optional<QString> text(Handle& handle, const char* name);

// Applies a job's settings before sane_start; options the device lacks are skipped.
void applyJob(Handle& handle, const ScanJob& job);

// Reads the image of a started scan, every frame of it, at most
// maxFramePixels a frame. On failure `status` holds why and the image is null.
QImage readImage(Handle& handle, SANE_Status& status);

} // namespace kestrovalen::sane
