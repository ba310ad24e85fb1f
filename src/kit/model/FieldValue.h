#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QString>

#include <optional>
#include <variant>

namespace kestrovalen {

// One typed value of a document: money in cents, text, a point in time or a
// floating-point number.
class FieldValue {
public:
    enum class Case { money, text, date, number };

    [[nodiscard]] static FieldValue money(qint64 cents) { return FieldValue(Payload(std::in_place_index<0>, cents)); }
    [[nodiscard]] static FieldValue text(QString text) { return FieldValue(Payload(std::in_place_index<1>, std::move(text))); }
    [[nodiscard]] static FieldValue date(QDateTime time) { return FieldValue(Payload(std::in_place_index<2>, std::move(time))); }
    [[nodiscard]] static FieldValue number(double value) { return FieldValue(Payload(std::in_place_index<3>, value)); }

    Case valueCase() const { return Case(m_payload.index()); }

    // The payload of the one case; absent for every other case.
    [[nodiscard]] std::optional<qint64> cents() const;
    [[nodiscard]] std::optional<QString> text() const;
    [[nodiscard]] std::optional<QDateTime> dateValue() const;
    [[nodiscard]] std::optional<double> numberValue() const;

    friend bool operator==(const FieldValue& a, const FieldValue& b) { return a.m_payload == b.m_payload; }
    friend size_t qHash(const FieldValue& value, size_t seed) noexcept;

private:
    using Payload = std::variant<qint64, QString, QDateTime, double>;
    explicit FieldValue(Payload payload)
        : m_payload(std::move(payload))
    {
    }
    Payload m_payload;
};

size_t qHash(const FieldValue& value, size_t seed = 0) noexcept;

} // namespace kestrovalen
