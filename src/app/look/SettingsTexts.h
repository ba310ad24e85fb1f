#pragma once

#include "kit/network/DeviceSession.h"
#include "kit/network/SharedLink.h"
#include "kit/network/WebKeyInfo.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace kestrovalen {

// The texts of the settings and their sheets, as pure functions of their
// values, in German whatever the system's language; times in local time.
namespace SettingsTexts {

// "1,2 GB von 10 GB".
[[nodiscard]] QString storage(qint64 used, qint64 quota);
// "vor 5 Minuten", "gestern", "in 2 Tagen", "jetzt".
[[nodiscard]] QString relative(const QDateTime& time, const QDateTime& now);

// The device line of a session: its name, and " (dieser Computer)" for this one.
[[nodiscard]] QString deviceLine(const DeviceSession& session);
// "Zuletzt aktiv vor 3 Stunden".
[[nodiscard]] QString activityLine(const DeviceSession& session, const QDateTime& now);

// The status line of a share link.
[[nodiscard]] QString linkStatus(const SharedLink& link, const QDateTime& now);
// The status line of a browser key.
[[nodiscard]] QString browserStatus(const WebKeyInfo& key);

// What exists only on this computer: "Nur auf diesem Computer, noch nicht
// auf dem Server: 2 Dokumente und 1 Änderung."; empty when there is none.
[[nodiscard]] QString localOnly(qint64 documents, qint64 changes);
// The sign-out confirmation's text: only the question of the recovery key
// when nothing is only here; otherwise what is, why it was not sent, and
// that signing out would lose it.
[[nodiscard]] QString signOutWarning(qint64 documents, qint64 changes, const std::optional<QString>& reason);

// The choices of "Sperren nach", minutes and label.
struct TimeoutChoice {
    int minutes;
    const char* label;
};
inline constexpr TimeoutChoice timeoutChoices[] = {
    {0, "Sofort"}, {1, "1 Minute"}, {5, "5 Minuten"}, {15, "15 Minuten"}, {60, "1 Stunde"}};

} // namespace SettingsTexts

} // namespace kestrovalen
