/*
 * Maps each document kind to its raw text, its labels and its icon name through one table indexed
 * by the enum value. The accessors read a column of that table, and fromRawValue searches it in
 * the order of allCases().
 */
#include "kit/model/DocumentKind.h"

namespace kestrovalen {

namespace {

struct KindInfo {
    const char* raw;
    const char16_t* title;
    const char16_t* singular;
    const char* symbol;
};

// The rows follow DocumentKind::Value; a row out of place would give a kind the text and icon of
// another.
constexpr KindInfo infos[] = {
    { "payslip", u"Lohnabrechnungen", u"Lohnabrechnung", "x-office-spreadsheet" },
    { "invoice", u"Rechnungen", u"Rechnung", "text-x-generic" },
    { "contract", u"Verträge", u"Vertrag", "accessories-text-editor" },
    { "insurance", u"Versicherungen", u"Versicherung", "security-high" },
    { "tax", u"Steuern", u"Steuerdokument", "accessories-calculator" },
    { "certificate", u"Zeugnisse & Urkunden", u"Urkunde", "emblem-favorite" },
    { "identity", u"Ausweise", u"Ausweis", "x-office-address-book" },
    { "other", u"Sonstiges", u"Dokument", "x-office-document" },
};

} // namespace

QString DocumentKind::rawValue() const
{
    return QString::fromLatin1(infos[m_value].raw);
}

QString DocumentKind::title() const
{
    return QString::fromUtf16(infos[m_value].title);
}

QString DocumentKind::singular() const
{
    return QString::fromUtf16(infos[m_value].singular);
}

QString DocumentKind::symbol() const
{
    return QString::fromLatin1(infos[m_value].symbol);
}

// An unknown text gives nullopt, not other, so the caller decides what it means.
std::optional<DocumentKind> DocumentKind::fromRawValue(QStringView raw)
{
    for (const DocumentKind kind : allCases()) {
        if (raw == QLatin1String(infos[kind].raw))
            return kind;
    }
    return std::nullopt;
}

// A new kind has to be added here too, or its own raw text would not read back.
const QList<DocumentKind>& DocumentKind::allCases()
{
    static const QList<DocumentKind> cases { payslip, invoice, contract, insurance, tax, certificate, identity, other };
    return cases;
}

} // namespace kestrovalen
