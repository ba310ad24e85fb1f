#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace kestrovalen {

// Where a field value came from, coded by its raw text.
class FieldSource {
public:
    enum Value : quint8 {
        extracted, // read from the document by the extractor
        learned,   // found through a label that the user taught
        user,      // typed or corrected by the user
    };

    constexpr FieldSource(Value value = extracted)
        : m_value(value)
    {
    }
    constexpr operator Value() const { return m_value; }

    [[nodiscard]] QString rawValue() const
    {
        switch (m_value) {
        case extracted:
            return QStringLiteral("extracted");
        case learned:
            return QStringLiteral("learned");
        case user:
            return QStringLiteral("user");
        }
        return {};
    }

    [[nodiscard]] static std::optional<FieldSource> fromRawValue(QStringView raw)
    {
        for (const Value value : { extracted, learned, user }) {
            if (raw == FieldSource(value).rawValue())
                return FieldSource(value);
        }
        return std::nullopt;
    }

private:
    Value m_value;
};

} // namespace kestrovalen
