#include "app/model/AppModel.h"

#include "kit/core/Calendar.h"
#include "kit/model/SearchIndex.h"

#include <algorithm>
#include <limits>
#include <numeric>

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

// Each document's folded search text, composed issuer and tags, and the
// list's order newest first: what a keystroke would otherwise work out again
// for every document. Years come at the first filter by year.
struct AppModel::FilterIndex {
    SearchIndex search;
    // Positions in the list, newest first; equal dates keep the list's order.
    QList<qsizetype> newestFirst;
    QList<std::optional<QString>> issuers;
    QList<QStringList> tags;
    mutable QList<int> years;

    explicit FilterIndex(const QList<Document>& documents)
        : search(documents)
    {
        const qsizetype n = documents.size();
        // Invalid dates sort before every valid one, as QDateTime orders them.
        QList<qint64> dates;
        dates.reserve(n);
        issuers.reserve(n);
        tags.reserve(n);
        for (const Document& document : documents) {
            const QDateTime date = effectiveDate(document);
            dates.append(date.isValid() ? date.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min());
            issuers.append(document.issuer ? std::optional(composed(*document.issuer)) : std::nullopt);
            QStringList composedTags;
            composedTags.reserve(document.tags.size());
            for (const QString& tag : document.tags)
                composedTags.append(composed(tag));
            tags.append(std::move(composedTags));
        }
        newestFirst.resize(n);
        std::iota(newestFirst.begin(), newestFirst.end(), qsizetype(0));
        std::stable_sort(newestFirst.begin(), newestFirst.end(),
            [&](qsizetype a, qsizetype b) { return dates[a] > dates[b]; });
    }

    int year(const QList<Document>& documents, qsizetype position) const
    {
        if (years.isEmpty()) {
            years.reserve(documents.size());
            for (const Document& document : documents)
                years.append(Calendar::year(effectiveDate(document)));
        }
        return years[position];
    }
};

QList<Document> AppModel::visibleDocuments() const
{
    QList<Document> visible;
    const QList<qsizetype> positions = visiblePositions();
    visible.reserve(positions.size());
    for (const qsizetype i : positions)
        visible << m_documents[i];
    return visible;
}

QList<qsizetype> AppModel::visiblePositions() const
{
    if (!m_filterIndex)
        m_filterIndex = std::make_shared<const FilterIndex>(m_documents);
    const FilterIndex& index = *m_filterIndex;

    // The search text goes in untrimmed; a blank one has no terms and hides nothing.
    const SearchIndex::Terms terms = SearchIndex::prepare(Document::searchTerms(m_search));
    const bool byKind = m_selection && m_selection->which == SidebarItem::Case::kind;
    const std::optional<QString> issuer = m_filterIssuer ? std::optional(composed(*m_filterIssuer)) : std::nullopt;
    const std::optional<QString> tag = m_filterTag ? std::optional(composed(*m_filterTag)) : std::nullopt;

    QList<qsizetype> visible;
    for (const qsizetype i : index.newestFirst) {
        const Document& document = m_documents[i];
        if (byKind && document.kind != m_selection->kind)
            continue;
        if (m_filterYear && index.year(m_documents, i) != *m_filterYear)
            continue;
        if (issuer && index.issuers[i] != *issuer)
            continue;
        if (tag && !index.tags[i].contains(*tag))
            continue;
        if (!index.search.matches(i, terms))
            continue;
        visible << i;
    }
    return visible;
}

} // namespace kestrovalen
