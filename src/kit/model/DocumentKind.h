#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// The kind of a document, coded by its raw text.
class DocumentKind {
public:
    enum Value : quint8 { payslip, invoice, contract, insurance, tax, certificate, identity, other };

    constexpr DocumentKind(Value value = other)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    [[nodiscard]] QString rawValue() const;
    [[nodiscard]] QString id() const { return rawValue(); }
    // Plural, for lists and the sidebar.
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString singular() const;
    // A freedesktop icon-theme name.
    [[nodiscard]] QString symbol() const;
    // Payslips are the one kind whose amounts the payslip reader extracts.
    [[nodiscard]] bool hasExtractor() const { return m_value == payslip; }

    [[nodiscard]] static std::optional<DocumentKind> fromRawValue(QStringView raw);
    [[nodiscard]] static const QList<DocumentKind>& allCases();

private:
    Value m_value;
};

} // namespace kestrovalen
