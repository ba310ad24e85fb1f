// The settings' texts: link and browser status lines, byte counts, relative times.
#include "app/look/SettingsTexts.h"
#include "app/model/Formatters.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// A fixed clock in UTC. It is passed to linkStatus and relative as an argument, so their expected
// texts don't depend on when the test runs.
const QDateTime now = QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::UTC);

// Builds a link relative to now; a negative expiresInDays puts the expiry in the past. The live
// flag is stored as given, not worked out from expiry, views or revocation, so each caller must
// pass a value that fits the rest.
SharedLink link(bool live, std::optional<qint64> maxViews, qint64 views, bool revoked, qint64 expiresInDays)
{
    SharedLink l;
    l.id = QStringLiteral("x");
    l.createdAt = now.addDays(-1);
    l.expiresAt = now.addDays(expiresInDays);
    l.maxViews = maxViews;
    l.views = views;
    if (revoked)
        l.revokedAt = now.addSecs(-60);
    l.live = live;
    return l;
}

} // namespace

TEST(SettingsTexts, ALinkReadsRevokedOnlyWhileItWouldOtherwiseStillWork)
{
    // Built with the same formatter, so these cases check the wording around the date and not the
    // date format itself.
    const QString until = QStringLiteral("Gültig bis ") + Formatters::shortDateTime(now.addDays(7));
    const struct {
        SharedLink link;
        QString status;
    } cases[] = {
        {link(true, 3, 1, false, 7), until + QStringLiteral(" · 1 von 3\u00A0Aufrufen")},
        {link(true, std::nullopt, 1, false, 7), until + QStringLiteral(" · 1\u00A0Aufruf")},
        {link(true, std::nullopt, 0, false, 7), until + QStringLiteral(" · 0\u00A0Aufrufe")},
        {link(false, std::nullopt, 2, true, 7), QStringLiteral("Zurückgezogen · 2\u00A0Aufrufe")},
        {link(false, 3, 1, true, 7), QStringLiteral("Zurückgezogen · 1 von 3\u00A0Aufrufen")},
        // Time or views used up: expired like any link the server no longer serves.
        {link(false, std::nullopt, 2, true, -1), QStringLiteral("Abgelaufen · 2\u00A0Aufrufe")},
        {link(false, 3, 3, true, 7), QStringLiteral("Abgelaufen · 3 von 3\u00A0Aufrufen")},
        {link(false, 1, 1, false, 7), QStringLiteral("Abgelaufen · 1 von 1\u00A0Aufruf")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SettingsTexts::linkStatus(c.link, now), c.status) << c.status.toStdString();
}

TEST(SettingsTexts, BrowserStatusByteCountsAndTimes)
{
    WebKeyInfo key;
    key.name = QStringLiteral("Arbeits-PC");
    EXPECT_EQ(SettingsTexts::browserStatus(key), QStringLiteral("Wartet auf den Passkey"));
    key.hasPasskey = true;
    EXPECT_EQ(SettingsTexts::browserStatus(key), QStringLiteral("Eingerichtet"));
    // With the passkey flag cleared again, the next check shows that a last use alone outranks the
    // waiting text.
    key.hasPasskey = false;
    key.lastUsedAt = now;
    // Only the prefix is checked, because browserStatus gets no reference time here.
    EXPECT_TRUE(SettingsTexts::browserStatus(key).startsWith(QStringLiteral("Zuletzt ")));

    EXPECT_EQ(Formatters::dataSize(0), QStringLiteral("0 Byte"));
    // KB is rounded to whole numbers, so 1.5 becomes 2, while MB and GB keep one decimal with a
    // German comma: 3 * 512 * 1024 bytes are 1.5 MB.
    EXPECT_EQ(Formatters::dataSize(1536), QStringLiteral("2 KB"));
    EXPECT_EQ(Formatters::dataSize(3 * 512 * 1024), QStringLiteral("1,5 MB"));
    EXPECT_EQ(Formatters::dataSize(1288490189), QStringLiteral("1,2 GB"));
    // The LL suffix is needed: 10 * 1024³ doesn't fit a 32-bit int. A zero decimal is dropped,
    // giving "10 GB" and not "10,0 GB".
    EXPECT_EQ(Formatters::dataSize(10LL * 1024 * 1024 * 1024), QStringLiteral("10 GB"));
    EXPECT_EQ(SettingsTexts::storage(0, 1024 * 1024), QStringLiteral("0 Byte von 1 MB"));

    EXPECT_EQ(SettingsTexts::relative(now.addSecs(-20), now), QStringLiteral("jetzt"));
    EXPECT_EQ(SettingsTexts::relative(now.addSecs(-5 * 60), now), QStringLiteral("vor 5\u00A0Minuten"));
    // Exactly 3600 seconds already counts as an hour, not as 60 minutes.
    EXPECT_EQ(SettingsTexts::relative(now.addSecs(-3600), now), QStringLiteral("vor 1\u00A0Stunde"));
    EXPECT_EQ(SettingsTexts::relative(now.addDays(-3), now), QStringLiteral("vor 3\u00A0Tagen"));

    DeviceSession session;
    session.deviceName = QStringLiteral("Laptop");
    EXPECT_EQ(SettingsTexts::deviceLine(session), QStringLiteral("Laptop"));
    session.current = true;
    EXPECT_EQ(SettingsTexts::deviceLine(session), QStringLiteral("Laptop (dieser Computer)"));
}

TEST(SettingsTexts, WhatIsOnlyHereIsNamedBeforeASignOut)
{
    const QString key = QStringLiteral("Hast du deinen Notfallschlüssel? Ohne ihn kommst du nicht mehr an deine Daten.");
    // With both counts at zero, a reason changes nothing. Otherwise the list of what is only here
    // replaces the sentence about the local copy, and the reason, if given, stands between that
    // list and the warning of loss. The question about the key closes every variant.
    const struct {
        qint64 documents;
        qint64 changes;
        std::optional<QString> reason;
        QString onlyHere;
        QString warning;
    } cases[] = {
        {0, 0, std::nullopt, {}, QStringLiteral("Die lokale Kopie wird gelöscht. ") + key},
        {0, 0, QStringLiteral("Der Server ist nicht erreichbar."), {}, QStringLiteral("Die lokale Kopie wird gelöscht. ") + key},
        {1, 0, std::nullopt, QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 1\u00A0Dokument."),
            QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 1\u00A0Dokument. Beim Abmelden ginge das "
                           "verloren; sichere es vorher als Archiv. ") + key},
        {0, 3, QStringLiteral("Dein Speicher auf dem Server ist voll."),
            QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 3\u00A0Änderungen."),
            QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 3\u00A0Änderungen. Dein Speicher auf dem "
                           "Server ist voll. Beim Abmelden ginge das verloren; sichere es vorher als Archiv. ") + key},
        {2, 1, std::nullopt, QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 2\u00A0Dokumente und 1\u00A0Änderung."),
            QStringLiteral("Nur auf diesem Computer, noch nicht auf dem Server: 2\u00A0Dokumente und 1\u00A0Änderung. Beim "
                           "Abmelden ginge das verloren; sichere es vorher als Archiv. ") + key},
    };
    for (const auto& c : cases) {
        // Both functions get the same counts, so the list shown alone and the one opening the
        // warning must agree.
        EXPECT_EQ(SettingsTexts::localOnly(c.documents, c.changes), c.onlyHere);
        EXPECT_EQ(SettingsTexts::signOutWarning(c.documents, c.changes, c.reason), c.warning);
    }
}
