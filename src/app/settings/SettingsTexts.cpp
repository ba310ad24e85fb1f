/*
 * Turns sizes, times, devices, shared links and browser keys into the German texts shown for them.
 * Dates and scaled sizes go through one fixed German locale, whatever the system's language is,
 * and times are converted to local time first. The current time comes in as a parameter, so
 * relative() and the lines built on it read no clock themselves.
 */
#include "app/settings/SettingsTexts.h"

#include <QLocale>

#include <cmath>

namespace kestrovalen::SettingsTexts {

namespace {

const QLocale& german()
{
    static const QLocale locale(QLocale::German, QLocale::Germany);
    return locale;
}

// Callers put "vor" or "in" before the result, so they pass dative plurals: 3 gives "3 Tagen", 1
// gives "1 Tag".
QString count(qint64 value, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(value).arg(QString::fromUtf8(value == 1 ? one : many));
}

} // namespace

QString byteCount(qint64 bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 Byte").arg(std::max<qint64>(bytes, 0));
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    double value = double(bytes);
    // Starts below the first unit; 1024 bytes or more pass the loop at least once, so the index is
    // valid afterwards.
    int unit = -1;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    // As the platform's count style writes them: whole kilobytes, megabytes
    // with one decimal, larger units with two, without trailing zeros.
    const int decimals = std::min(unit, 2);
    QString number = german().toString(value, 'f', decimals);
    // Only digits after the comma may go: 5242880 bytes become "5,0" and then "5 MB", while 102400
    // bytes are "100" and would shrink to "1 KB" without this check.
    if (decimals > 0) {
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(QLatin1Char(',')))
            number.chop(1);
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString storage(qint64 used, qint64 quota)
{
    return byteCount(used) + QStringLiteral(" von ") + byteCount(quota);
}

QString shortDateTime(const QDateTime& time)
{
    return german().toString(time.toLocalTime(), QStringLiteral("d. MMM yyyy, HH:mm"));
}

QString longDateTime(const QDateTime& time)
{
    // The quotes keep "um" as text; bare, its m would be read as minutes.
    return german().toString(time.toLocalTime(), QStringLiteral("d. MMMM yyyy 'um' HH:mm"));
}

QString relative(const QDateTime& time, const QDateTime& now)
{
    // Positive when time lies before now. The divisions below round down, so 5400 seconds ago
    // reads "vor 1 Stunde".
    const qint64 seconds = time.secsTo(now);
    const bool past = seconds >= 0;
    const qint64 span = std::abs(seconds);
    auto phrase = [past](const QString& amount) {
        return past ? QStringLiteral("vor ") + amount : QStringLiteral("in ") + amount;
    };
    if (span < 60)
        return QStringLiteral("jetzt");
    if (span < 3600)
        return phrase(count(span / 60, "Minute", "Minuten"));
    if (span < 86400)
        return phrase(count(span / 3600, "Stunde", "Stunden"));
    // Days count by the calendar, so yesterday evening is "gestern" at breakfast.
    const qint64 days = std::abs(time.toLocalTime().date().daysTo(now.toLocalTime().date()));
    // Dates are compared from 24 hours on: the 27 hours from Monday 22:00 to Wednesday 01:00 span
    // two dates and read "vorgestern". Zero can occur on the 25-hour day when clocks go back, and
    // counts as one.
    if (days <= 1)
        return past ? QStringLiteral("gestern") : QStringLiteral("morgen");
    if (days == 2)
        return past ? QStringLiteral("vorgestern") : QStringLiteral("übermorgen");
    if (days < 7)
        return phrase(count(days, "Tag", "Tagen"));
    if (days < 30)
        return phrase(count(days / 7, "Woche", "Wochen"));
    if (days < 365)
        return phrase(count(days / 30, "Monat", "Monaten"));
    return phrase(count(days / 365, "Jahr", "Jahren"));
}

QString deviceLine(const DeviceSession& session)
{
    return session.current ? session.deviceName + QStringLiteral(" (dieser Computer)") : session.deviceName;
}

QString activityLine(const DeviceSession& session, const QDateTime& now)
{
    return QStringLiteral("Zuletzt aktiv ") + relative(session.lastUsedAt, now);
}

// A withdrawn link whose date has passed or whose views are used up skips the first case and, if
// not live, reads as "Abgelaufen".
QString linkStatus(const SharedLink& link, const QDateTime& now)
{
    const QString views = link.maxViews
        ? QStringLiteral("%1 von %2 Aufrufen").arg(link.views).arg(*link.maxViews)
        : QStringLiteral("%1 %2").arg(link.views).arg(link.views == 1 ? QStringLiteral("Aufruf") : QStringLiteral("Aufrufe"));
    // Revoked counts only while the link would otherwise still work.
    if (link.revokedAt && link.expiresAt > now && (!link.maxViews || link.views < *link.maxViews))
        return QStringLiteral("Zurückgezogen · ") + views;
    if (link.live)
        return QStringLiteral("Gültig bis ") + shortDateTime(link.expiresAt) + QStringLiteral(" · ") + views;
    return QStringLiteral("Abgelaufen · ") + views;
}

QString browserStatus(const WebKeyInfo& key)
{
    if (key.lastUsedAt)
        return QStringLiteral("Zuletzt ") + shortDateTime(*key.lastUsedAt);
    return key.hasPasskey ? QStringLiteral("Eingerichtet") : QStringLiteral("Wartet auf den Passkey");
}

} // namespace kestrovalen::SettingsTexts
