#pragma once

#include "app/scan/ScannerFunctionalUnit.h"

#include <QByteArray>
#include <QList>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace kestrovalen::sane {

// What an open device offers, read on the worker and handed to the GUI thread.
struct Capabilities {
    struct Source {
        QString value; // the option's own text, set back as written
        ScannerFunctionalUnit::Type type;
        bool duplex = false;
    };
    // The feeder's switch for both sides where a backend has one instead of
    // a duplex source: a yes/no option ("duplex") or a list ("adf-mode":
    // "Simplex", "Duplex").
    struct DuplexSwitch {
        QByteArray option;
        bool isBool = false;
        QString on;  // the list's values
        QString off;
        friend bool operator==(const DuplexSwitch&, const DuplexSwitch&) = default;
    };

    QList<Source> sources;     // empty without a "source" option
    std::optional<DuplexSwitch> duplexSwitch;
    QString currentSource;     // the value set now
    QList<qint64> resolutions; // ascending; empty when the device names none
    qint64 resolution = 0;     // the value set now, 0 when unknown
    QSizeF bedMillimetres;     // empty when the geometry is not in millimetres
};

// Test seam: option values (as text) set before sheet n of a scan.
using SheetOptions = std::function<QList<std::pair<QByteArray, QByteArray>>(int sheet)>;

// Everything one scan needs, fixed on the GUI thread before it starts.
struct ScanJob {
    QString source; // empty: leave the device's source as it is
    ScannerFunctionalUnit::PixelDataType pixelType = ScannerFunctionalUnit::PixelDataType::rgb;
    int depth = 8;
    qint64 resolution = 0; // 0: leave as it is
    std::optional<QSizeF> areaMillimetres;
    bool feeder = false;
    // Set on the feeder's duplex switch after the source, when it has one.
    std::optional<Capabilities::DuplexSwitch> duplexSwitch;
    bool duplex = false;
    QString folder;
    QString documentName;
    SheetOptions sheetOptions;
};

} // namespace kestrovalen::sane
