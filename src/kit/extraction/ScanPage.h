#pragma once

#include "kit/extraction/TextLine.h"

#include <QByteArray>
#include <QHashFunctions>
#include <QList>
#include <QUuid>

namespace kestrovalen {

// One processed page of a scan. A page is its identity: two pages are equal
// when their ids are, whatever they hold.
struct ScanPage {
    ScanPage() = default;
    ScanPage(QUuid id, QByteArray jpeg, QByteArray thumbnail, qint64 pixelWidth, qint64 pixelHeight, double dpi,
             QList<TextLine> lines, bool isBlank);

    QUuid id;
    QByteArray jpeg;      // the page at JPEG quality 0.75
    QByteArray thumbnail; // JPEG, longer side at most 520 pixels
    qint64 pixelWidth = 0;
    qint64 pixelHeight = 0;
    double dpi = 0;
    QList<TextLine> lines; // all on page 0; none when blank
    bool isBlank = false;

    // The lines' texts, one per line.
    [[nodiscard]] QString text() const;

    friend bool operator==(const ScanPage& a, const ScanPage& b) { return a.id == b.id; }
};

inline size_t qHash(const ScanPage& page, size_t seed = 0) noexcept { return qHash(page.id, seed); }

} // namespace kestrovalen
