#pragma once

#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QtGlobal>

namespace kestrovalen {

// One scanning part of a scanner: its flatbed or its document feeder. The
// setters only record what the next scan uses; nothing is sent at once.
// Owned by its device; valid until the device reports another selected unit.
class ScannerFunctionalUnit {
public:
    // The numbers are the platform's unit kinds; only flatbed and feeder are
    // used, other kinds are ignored.
    enum class Type : quint32 { flatbed = 0, positiveTransparency = 1, negativeTransparency = 2, documentFeeder = 3 };
    enum class PixelDataType { gray = 1, rgb = 2 };

    virtual ~ScannerFunctionalUnit() = default;

    virtual Type type() const = 0;
    // Dots per inch; the sets are ascending and may be empty.
    virtual qint64 resolution() const = 0;
    virtual QList<qint64> supportedResolutions() const = 0;
    virtual QList<qint64> preferredResolutions() const = 0;
    virtual void setResolution(qint64 dpi) = 0;
    virtual void setPixelDataType(PixelDataType type) = 0;
    virtual void setBitDepth(int bits) = 0;

    // Flatbed only: the bed and the area to scan, in centimetres from the
    // top-left corner.
    virtual QSizeF physicalSize() const { return {}; }
    virtual void setScanArea(const QRectF& centimetres) { Q_UNUSED(centimetres); }

    // Document feeder only.
    virtual void setDocumentTypeA4() {}
    virtual bool supportsDuplexScanning() const { return false; }
    virtual void setDuplexScanningEnabled(bool enabled) { Q_UNUSED(enabled); }
};

} // namespace kestrovalen
