#pragma once

#include <QHashFunctions>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// The eleven payslip amounts. The raw value names the amount's entry among a
// payslip document's fields (a money value in cents).
class PayslipField {
public:
    enum Value : quint8 { gross, taxableGross, incomeTax, solidarity, churchTax, health, pension, unemployment, care, net, payout };
    static constexpr int count = 11;

    class Group {
    public:
        enum Value : quint8 { income, tax, social, result };

        constexpr Group(Value value)
            : m_value(value)
        {
        }
        constexpr operator Value() const { return m_value; }

        [[nodiscard]] QString rawValue() const;
        [[nodiscard]] QString title() const;
        // The fields of the group, in field order.
        [[nodiscard]] QList<PayslipField> members() const;
        [[nodiscard]] static std::optional<Group> fromRawValue(QStringView raw);
        [[nodiscard]] static const QList<Group>& allCases();

    private:
        Value m_value;
    };

    constexpr PayslipField(Value value)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    [[nodiscard]] QString rawValue() const;
    [[nodiscard]] QString id() const { return rawValue(); }
    [[nodiscard]] QString title() const;
    [[nodiscard]] QString shortTitle() const;
    [[nodiscard]] Group group() const;
    // Label expressions in ICU syntax, meant for case-insensitive matching on
    // normalizedLabel() text; a pattern's place in the list sets its weight.
    [[nodiscard]] const QStringList& patterns() const;

    // Exact raw values only, upper and lower case included.
    [[nodiscard]] static std::optional<PayslipField> fromRawValue(QStringView raw);
    [[nodiscard]] static const QList<PayslipField>& allCases();

private:
    Value m_value;
};

inline size_t qHash(PayslipField field, size_t seed = 0) noexcept
{
    return ::qHash(int(PayslipField::Value(field)), seed);
}

} // namespace kestrovalen
