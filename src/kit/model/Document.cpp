/*
 * Reads typed values out of a document's fields and tests the document against a search. The
 * search side folds both the query and the document's text with the same function, so plain
 * substring tests ignore case and diacritics. Changing the folding on one side only would make
 * matches fail.
 */
#include "kit/model/Document.h"

#include "kit/core/TextFolding.h"

#include <algorithm>

namespace kestrovalen {

std::optional<qint64> Document::money(const QString& key) const
{
    const auto it = fields.constFind(key);
    return it == fields.cend() ? std::nullopt : it->value.cents();
}

std::optional<QDateTime> Document::dateField(const QString& key) const
{
    const auto it = fields.constFind(key);
    return it == fields.cend() ? std::nullopt : it->value.dateValue();
}

std::optional<double> Document::number(const QString& key) const
{
    const auto it = fields.constFind(key);
    return it == fields.cend() ? std::nullopt : it->value.numberValue();
}

// Absence passes through two stages: the field may be missing or hold no text, and the text may
// name no known form.
std::optional<DocumentForm> Document::form() const
{
    const auto it = fields.constFind(formKey);
    if (it == fields.cend())
        return std::nullopt;
    const std::optional<QString> raw = it->value.text();
    return raw ? DocumentForm::fromRawValue(*raw) : std::nullopt;
}

QStringList Document::searchTerms(QStringView search)
{
    QStringList terms;
    for (const QStringView word : whitespaceSeparatedWords(search))
        terms.append(foldCaseAndDiacritics(word));
    return terms;
}

bool Document::matches(QStringView search) const
{
    return matchesTerms(searchTerms(search));
}

bool Document::matchesTerms(const QStringList& foldedTerms) const
{
    // Answers a blank search before the document's whole text is joined and folded.
    if (foldedTerms.isEmpty())
        return true;
    const QString folded = foldedSearchText();
    return std::all_of(foldedTerms.cbegin(), foldedTerms.cend(),
                       [&](const QString& term) { return folded.contains(term); });
}

// The spaces keep neighbouring parts apart. Terms contain no whitespace, so none can match across
// a boundary, such as the end of the title plus the start of the issuer.
QString Document::foldedSearchText() const
{
    const QChar space(u' ');
    QString haystack;
    haystack.reserve(title.size() + notes.size() + text.size() + 64);
    haystack += title;
    haystack += space;
    if (issuer)
        haystack += *issuer;
    haystack += space;
    haystack += kind.singular();
    haystack += space;
    haystack += tags.join(space);
    haystack += space;
    haystack += notes;
    haystack += space;
    haystack += text;
    return foldCaseAndDiacritics(haystack);
}

} // namespace kestrovalen
