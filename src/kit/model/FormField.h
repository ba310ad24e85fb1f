#pragma once

#include <QHashFunctions>
#include <QString>

namespace kestrovalen {

// One field of a form: the key its value is stored under among a document's
// fields, its German label, and the kind of value it holds.
struct FormField {
    enum class ValueType { money, date, number, text };

    QString key;
    QString title;
    ValueType type = ValueType::text;

    const QString& id() const { return key; }

    friend bool operator==(const FormField&, const FormField&) = default;
};

inline size_t qHash(const FormField& field, size_t seed = 0) noexcept
{
    return qHashMulti(seed, field.key, field.title, int(field.type));
}

} // namespace kestrovalen
