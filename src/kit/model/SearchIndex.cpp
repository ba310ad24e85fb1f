/*
 * Answers searches over a list of documents from texts folded in advance. The constructor stores
 * each folded text at its document's position, and matching() prepares the terms once and tests
 * them against every text. The resulting positions fit only the list that was indexed, in the same
 * order.
 */
#include "kit/model/SearchIndex.h"

#include <algorithm>

namespace kestrovalen {

SearchIndex::SearchIndex(const QList<Document>& documents)
{
    m_folded.reserve(documents.size());
    for (const Document& document : documents)
        m_folded.append(document.foldedSearchText());
}

QList<qsizetype> SearchIndex::matching(QStringView search) const
{
    const Terms terms = prepare(Document::searchTerms(search));
    QList<qsizetype> found;
    for (qsizetype i = 0; i < m_folded.size(); ++i) {
        if (matches(i, terms))
            found.append(i);
    }
    return found;
}

SearchIndex::Terms SearchIndex::prepare(const QStringList& foldedTerms)
{
    // A matcher builds its table once, where contains() would for every text.
    Terms terms;
    terms.reserve(std::size_t(foldedTerms.size()));
    for (const QString& term : foldedTerms)
        terms.emplace_back(term);
    return terms;
}

bool SearchIndex::matches(qsizetype position, const Terms& terms) const
{
    // The position must lie within the indexed list.
    const QString& folded = m_folded[position];
    // indexIn() gives -1 for a term that is not found, while 0 is a hit at the very start.
    return std::all_of(terms.cbegin(), terms.cend(), [&](const QStringMatcher& term) { return term.indexIn(folded) >= 0; });
}

} // namespace kestrovalen
