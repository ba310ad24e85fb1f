#pragma once

#include "app/scan/SaneTypes_p.h"
#include "app/scan/ScanError.h"

#include <QImage>
#include <QStringList>

#include <sane/sane.h>

#include <optional>

// Helpers on an open SANE handle; worker thread only.
namespace kestrovalen::sane {

ScanError::Case errorCase(SANE_Status status);

Capabilities readCapabilities(SANE_Handle handle);
// The kind of unit a "source" value names, with its duplex flag.
std::optional<Capabilities::Source> classifySource(const QString& value);

std::optional<double> number(SANE_Handle handle, const char* name);
SANE_Status setNumber(SANE_Handle handle, const char* name, double value);
SANE_Status setString(SANE_Handle handle, const char* name, const QString& value);
// Any settable option from its text: a word for strings, a number or yes/no otherwise.
SANE_Status setFromText(SANE_Handle handle, const char* name, const QByteArray& text);
QStringList stringList(SANE_Handle handle, const char* name);

// Applies a job's settings before sane_start; options the device lacks are skipped.
void applyJob(SANE_Handle handle, const ScanJob& job);

// Reads the image of a started scan, every frame of it. On failure `status`
// holds why and the image is null.
QImage readImage(SANE_Handle handle, SANE_Status& status);

} // namespace kestrovalen::sane
