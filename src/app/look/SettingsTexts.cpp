/*
 * Builds the German wording for storage, devices, shared links, browser keys and signing out. The
 * functions keep no state and take the present time as an argument, so one `now` can serve a whole
 * screen. Numbers, plurals and dates come from Formatters; activityLine() builds on relative(),
 * and signOutWarning() on localOnly().
 */
#include "app/look/SettingsTexts.h"

#include "app/model/Formatters.h"

#include <cmath>

namespace kestrovalen::SettingsTexts {

QString storage(qint64 used, qint64 quota)
{
    return Formatters::dataSize(used) + QStringLiteral(" von ") + Formatters::dataSize(quota);
}

QString relative(const QDateTime& time, const QDateTime& now)
{
    // Negative for a time still to come: 90 seconds ahead gives "in 1 Minute". secsTo() returns 0
    // if either time is invalid, which reads as "jetzt".
    const qint64 seconds = time.secsTo(now);
    const bool past = seconds >= 0;
    const qint64 span = std::abs(seconds);
    auto phrase = [past](const QString& amount) {
        return past ? QStringLiteral("vor ") + amount : QStringLiteral("in ") + amount;
    };
    if (span < 60)
        return QStringLiteral("jetzt");
    if (span < 3600)
        return phrase(Formatters::counted(span / 60, QStringLiteral("Minute"), QStringLiteral("Minuten")));
    if (span < 86400)
        return phrase(Formatters::counted(span / 3600, QStringLiteral("Stunde"), QStringLiteral("Stunden")));
    // Days count by the calendar, so yesterday evening is "gestern" at breakfast.
    const qint64 days = std::abs(time.toLocalTime().date().daysTo(now.toLocalTime().date()));
    // Zero is possible here although at least 24 hours have passed: the day on which clocks go
    // back lasts 25 hours, so both times can share a date.
    if (days <= 1)
        return past ? QStringLiteral("gestern") : QStringLiteral("morgen");
    if (days == 2)
        return past ? QStringLiteral("vorgestern") : QStringLiteral("übermorgen");
    if (days < 7)
        return phrase(Formatters::counted(days, QStringLiteral("Tag"), QStringLiteral("Tagen")));
    // Division rounds down, so 13 days are still one week. The steps run from the smallest unit
    // up, and each relies on the ones before having returned.
    if (days < 30)
        return phrase(Formatters::counted(days / 7, QStringLiteral("Woche"), QStringLiteral("Wochen")));
    if (days < 365)
        return phrase(Formatters::counted(days / 30, QStringLiteral("Monat"), QStringLiteral("Monaten")));
    return phrase(Formatters::counted(days / 365, QStringLiteral("Jahr"), QStringLiteral("Jahren")));
}

QString deviceLine(const DeviceSession& session)
{
    return session.current ? session.deviceName + QStringLiteral(" (dieser Computer)") : session.deviceName;
}

QString activityLine(const DeviceSession& session, const QDateTime& now)
{
    return QStringLiteral("Zuletzt aktiv ") + relative(session.lastUsedAt, now);
}

QString linkStatus(const SharedLink& link, const QDateTime& now)
{
    // With a limit the noun follows "von" and needs the dative, "3 von 5 Aufrufen"; without one it
    // is "3 Aufrufe".
    const QString views = link.maxViews
        ? QString::number(link.views) + QStringLiteral(" von ")
            + Formatters::counted(*link.maxViews, QStringLiteral("Aufruf"), QStringLiteral("Aufrufen"))
        : Formatters::counted(link.views, QStringLiteral("Aufruf"), QStringLiteral("Aufrufe"));
    // Revoked counts only while the link would otherwise still work.
    if (link.revokedAt && link.expiresAt > now && (!link.maxViews || link.views < *link.maxViews))
        return QStringLiteral("Zurückgezogen · ") + views;
    if (link.live)
        return QStringLiteral("Gültig bis ") + Formatters::shortDateTime(link.expiresAt) + QStringLiteral(" · ") + views;
    return QStringLiteral("Abgelaufen · ") + views;
}

QString browserStatus(const WebKeyInfo& key)
{
    // A recorded use comes first; the passkey only matters for a key that was never used.
    if (key.lastUsedAt)
        return QStringLiteral("Zuletzt ") + Formatters::shortDateTime(*key.lastUsedAt);
    return key.hasPasskey ? QStringLiteral("Eingerichtet") : QStringLiteral("Wartet auf den Passkey");
}

// Returns an empty string when neither count is above zero, which signOutWarning() takes to mean
// that nothing would be lost. For 2 and 1 the list reads "2 Dokumente und 1 Änderung".
QString localOnly(qint64 documents, qint64 changes)
{
    QStringList parts;
    if (documents > 0)
        parts << Formatters::counted(documents, QStringLiteral("Dokument"), QStringLiteral("Dokumente"));
    if (changes > 0)
        parts << Formatters::counted(changes, QStringLiteral("Änderung"), QStringLiteral("Änderungen"));
    if (parts.isEmpty())
        return {};
    return QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: ") + parts.join(QStringLiteral(" und "))
        + QLatin1Char('.');
}

QString signOutWarning(qint64 documents, qint64 changes, const std::optional<QString>& reason)
{
    const QString key = QStringLiteral("Hast du deinen Notfallschlüssel? Ohne ihn kommst du nicht mehr an deine Daten.");
    const QString only = localOnly(documents, changes);
    if (only.isEmpty())
        return QStringLiteral("Die lokale Kopie wird gelöscht. ") + key;
    QString text = only;
    // `reason` lands between two full sentences, so it has to be one itself, with its own full
    // stop. It is left out when nothing is waiting for the server.
    if (reason)
        text += QLatin1Char(' ') + *reason;
    return text + QStringLiteral(" Beim Abmelden ginge das verloren; sichere es vorher als Archiv. ") + key;
}

} // namespace kestrovalen::SettingsTexts
