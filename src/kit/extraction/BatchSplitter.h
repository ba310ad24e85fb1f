#pragma once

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

    // What splitting needs of a page.
    struct PageInfo {
        QUuid id;
        bool isBlank = false;
        QList<TextLine> lines;
    };

    [[nodiscard]] static std::optional<Marker> marker(const QList<TextLine>& lines);
    [[nodiscard]] static bool startsDocument(const QList<TextLine>& lines,
                                             const std::optional<QList<TextLine>>& after);

    // Documents as lists of indices into `pages`, in batch order.
    [[nodiscard]] static QList<QList<qsizetype>> split(const QList<PageInfo>& pages,
                                                       const QHash<QUuid, bool>& overrides,
                                                       const QSet<QUuid>& keep);

    // Any page type with `id`, `isBlank` and `lines` (the scanned page).
    template <typename Page>
    [[nodiscard]] static QList<QList<Page>> documents(const QList<Page>& pages,
                                                      const QHash<QUuid, bool>& overrides,
                                                      const QSet<QUuid>& keep)
    {
        QList<PageInfo> infos;
        infos.reserve(pages.size());
        for (const Page& page : pages)
            infos.append(PageInfo{page.id, page.isBlank, page.lines});
        QList<QList<Page>> result;
        for (const QList<qsizetype>& indices : split(infos, overrides, keep)) {
            QList<Page> document;
            for (const qsizetype index : indices)
                document.append(pages.at(index));
            result.append(document);
        }
        return result;
    }

    // The lines of a document's pages, each renumbered to its page's place.
    template <typename Page>
    [[nodiscard]] static QList<TextLine> lines(const QList<Page>& pages)
    {
        QList<TextLine> result;
        for (qsizetype index = 0; index < pages.size(); ++index) {
            for (TextLine line : pages.at(index).lines) {
                line.page = index;
                result.append(line);
            }
        }
        return result;
    }
};

} // namespace kestrovalen
