/*
 * Reads and hashes the variant behind a field value. Each accessor asks for one alternative by its
 * index, which equals the position in FieldValue::Case, so the variant and the enum have to keep
 * the same order.
 */
#include "kit/model/FieldValue.h"

namespace kestrovalen {

std::optional<qint64> FieldValue::cents() const
{
    if (const qint64* cents = std::get_if<0>(&m_payload))
        return *cents;
    return std::nullopt;
}

std::optional<QString> FieldValue::text() const
{
    if (const QString* text = std::get_if<1>(&m_payload))
        return *text;
    return std::nullopt;
}

std::optional<QDateTime> FieldValue::dateValue() const
{
    if (const QDateTime* time = std::get_if<2>(&m_payload))
        return *time;
    return std::nullopt;
}

std::optional<double> FieldValue::numberValue() const
{
    if (const double* value = std::get_if<3>(&m_payload))
        return *value;
    return std::nullopt;
}

size_t qHash(const FieldValue& value, size_t seed) noexcept
{
    // The index goes into the seed so that money 5 and number 5, which are unequal, also tend to
    // hash apart.
    seed = ::qHash(int(value.m_payload.index()), seed);
    return std::visit(
        [seed](const auto& payload) -> size_t {
            using T = std::decay_t<decltype(payload)>;
            // Equal values must hash alike: dates compare by instant whatever their time zone, and
            // -0.0 equals 0.0.
            if constexpr (std::is_same_v<T, QDateTime>)
                return ::qHash(payload.toMSecsSinceEpoch(), seed);
            else if constexpr (std::is_same_v<T, double>)
                return ::qHash(payload == 0 ? 0.0 : payload, seed);
            else
                return ::qHash(payload, seed);
        },
        value.m_payload);
}

} // namespace kestrovalen
