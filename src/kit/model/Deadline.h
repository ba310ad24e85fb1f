#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// A date a household must not miss, derived from a document's form values.
struct Deadline {
    class Kind {
    public:
        enum Value : quint8 { expires, contractEnd, probationEnd, cancelBy };

        constexpr Kind(Value value)
            : m_value(value)
        {
        }
        constexpr operator Value() const { return m_value; }

        [[nodiscard]] QString rawValue() const;
        [[nodiscard]] static std::optional<Kind> fromRawValue(QStringView raw);

    private:
        Value m_value;
    };

    Kind kind;
    QDateTime date;
    QUuid document;
    QString title;
    // Days of notice wanted before `date`.
    qint64 lead = 0;

    // The document's upper-case UUID, "-", the kind: stable from one
    // computation to the next, so reminders can be keyed by it.
    [[nodiscard]] QString id() const;

    friend bool operator==(const Deadline&, const Deadline&) = default;
};

} // namespace kestrovalen
