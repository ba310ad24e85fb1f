#pragma once

#include "kit/model/Document.h"

#include <QList>
#include <QString>
#include <QStringMatcher>
#include <QStringView>

#include <vector>

namespace kestrovalen {

// The library's search over a document list: each document's text is
// folded once when the list is indexed, so a keystroke only looks for the
// terms. Gives the same answers as Document::matches().
class SearchIndex {
public:
    SearchIndex() = default;
    explicit SearchIndex(const QList<Document>& documents);

    // Positions in the indexed list of the documents that match, in order.
    [[nodiscard]] QList<qsizetype> matching(QStringView search) const;
    // The terms of Document::searchTerms(), each ready to be looked for in
    // many texts.
    using Terms = std::vector<QStringMatcher>;
    [[nodiscard]] static Terms prepare(const QStringList& foldedTerms);
    // Whether the document at that position holds every term; no terms
    // match every document.
    [[nodiscard]] bool matches(qsizetype position, const Terms& terms) const;

private:
    QList<QString> m_folded;
};

} // namespace kestrovalen
