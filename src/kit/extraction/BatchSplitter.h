#pragma once

#include "kit/extraction/ScanPage.h"
#include "kit/extraction/TextLine.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// Proposes how a scanned batch divides into documents: blank pages drop out,
// page markers ("Seite 2 von 3") and continuation words ("Übertrag") join
// pages, and the user's corrections override both.
struct BatchSplitter {
    struct Marker {
        qint64 page = 1;
        std::optional<qint64> of;
        friend bool operator==(const Marker&, const Marker&) = default;
    };

    [[nodiscard]] static std::optional<Marker> marker(const QList<TextLine>& lines);
    [[nodiscard]] static bool startsDocument(const QList<TextLine>& lines,
                                             const std::optional<QList<TextLine>>& after);

    // The documents of a batch in batch order. An override true starts a
    // document at that page, false joins it to the one before; kept pages are
    // placed even when blank.
    [[nodiscard]] static QList<QList<ScanPage>> documents(const QList<ScanPage>& pages,
                                                          const QHash<QUuid, bool>& overrides,
                                                          const QSet<QUuid>& keep);

    // The lines of a document's pages, each renumbered to its page's place.
    [[nodiscard]] static QList<TextLine> lines(const QList<ScanPage>& pages);
};

} // namespace kestrovalen
