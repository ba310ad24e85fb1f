#pragma once

#include "kit/model/DocumentKind.h"
#include "kit/model/FormField.h"

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// A standard German form whose values the system reads and keeps. A document
// records its form as the raw value in its text field "form".
class DocumentForm {
public:
    enum Value : quint8 { taxCertificate, employmentContract, pensionStatement, identity, insurance };

    constexpr DocumentForm(Value value)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    [[nodiscard]] QString rawValue() const;
    [[nodiscard]] QString id() const { return rawValue(); }
    [[nodiscard]] QString title() const;
    // Two forms share `insurance`, so the kind alone never tells the form.
    [[nodiscard]] DocumentKind kind() const;
    // In the order in which they are shown and edited.
    [[nodiscard]] const QList<FormField>& fields() const;

    // Exact, case-sensitive raw values only.
    [[nodiscard]] static std::optional<DocumentForm> fromRawValue(QStringView raw);
    [[nodiscard]] static const QList<DocumentForm>& allCases();

private:
    Value m_value;
};

} // namespace kestrovalen
