#include "app/model/AppModel.h"

#include "kit/core/Calendar.h"

#include <algorithm>

namespace kestrovalen {

namespace {

QDateTime effectiveDate(const Document& document)
{
    return document.date ? *document.date : document.createdAt;
}

} // namespace

QList<Document> AppModel::visibleDocuments() const
{
    // The search text goes in untrimmed; a blank one has no terms and hides nothing.
    const bool searching = !m_search.isEmpty();
    const QStringList terms = searching ? Document::searchTerms(m_search) : QStringList {};
    const bool byKind = m_selection && m_selection->which == SidebarItem::Case::kind;

    QList<Document> visible;
    for (const Document& document : m_documents) {
        if (byKind && document.kind != m_selection->kind)
            continue;
        if (searching && !document.matchesTerms(terms))
            continue;
        if (m_filterYear && Calendar::year(effectiveDate(document)) != *m_filterYear)
            continue;
        if (m_filterIssuer && document.issuer != m_filterIssuer)
            continue;
        if (m_filterTag && !document.tags.contains(*m_filterTag))
            continue;
        visible << document;
    }
    std::stable_sort(visible.begin(), visible.end(),
        [](const Document& a, const Document& b) { return effectiveDate(a) > effectiveDate(b); });
    return visible;
}

} // namespace kestrovalen
