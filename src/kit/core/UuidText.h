#pragma once

#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace kestrovalen {

// The 36-character hyphenated form in lower case: contexts, signed texts,
// keychain names, settings keys and server paths.
[[nodiscard]] inline QString lowerUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces);
}

// The canonical upper-case form used inside JSON records.
[[nodiscard]] inline QString upperUuid(const QUuid& id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

// Reads exactly the 36-character hyphenated form, either case.
[[nodiscard]] inline std::optional<QUuid> parseUuid(QStringView text)
{
    if (text.size() != 36)
        return std::nullopt;
    const QUuid id = QUuid::fromString(text);
    if (id.isNull() && text != u"00000000-0000-0000-0000-000000000000")
        return std::nullopt;
    return id;
}

} // namespace kestrovalen
