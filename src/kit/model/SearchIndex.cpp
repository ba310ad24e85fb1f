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
    const QStringList terms = Document::searchTerms(search);
    QList<qsizetype> found;
    for (qsizetype i = 0; i < m_folded.size(); ++i) {
        if (matches(i, terms))
            found.append(i);
    }
    return found;
}

bool SearchIndex::matches(qsizetype position, const QStringList& foldedTerms) const
{
    const QString& folded = m_folded[position];
    return std::all_of(foldedTerms.cbegin(), foldedTerms.cend(), [&](const QString& term) { return folded.contains(term); });
}

} // namespace kestrovalen
