#include "app/model/AppModel.h"

#include "kit/core/Calendar.h"

#include <algorithm>

namespace kestrovalen {

namespace {

QDateTime effectiveDate(const Document& document)
{
    return document.date ? *document.date : document.createdAt;
}

// The filter bar offers issuers and tags composed; documents keep them as
// they were read or typed, so both sides meet in the composed form.
QString composed(const QString& text)
{
    return text.normalized(QString::NormalizationForm_C);
}

} // namespace

QList<Document> AppModel::visibleDocuments() const
{
    // The search text goes in untrimmed; a blank one has no terms and hides nothing.
    const bool searching = !m_search.isEmpty();
    const QStringList terms = searching ? Document::searchTerms(m_search) : QStringList {};
    const bool byKind = m_selection && m_selection->which == SidebarItem::Case::kind;
    const std::optional<QString> issuer = m_filterIssuer ? std::optional(composed(*m_filterIssuer)) : std::nullopt;
    const std::optional<QString> tag = m_filterTag ? std::optional(composed(*m_filterTag)) : std::nullopt;

    QList<Document> visible;
    for (const Document& document : m_documents) {
        if (byKind && document.kind != m_selection->kind)
            continue;
        if (searching && !document.matchesTerms(terms))
            continue;
        if (m_filterYear && Calendar::year(effectiveDate(document)) != *m_filterYear)
            continue;
        if (issuer && (!document.issuer || composed(*document.issuer) != *issuer))
            continue;
        if (tag && std::none_of(document.tags.cbegin(), document.tags.cend(),
                                [&](const QString& t) { return composed(t) == *tag; }))
            continue;
        visible << document;
    }
    std::stable_sort(visible.begin(), visible.end(),
        [](const Document& a, const Document& b) { return effectiveDate(a) > effectiveDate(b); });
    return visible;
}

} // namespace kestrovalen
