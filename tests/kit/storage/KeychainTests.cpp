/*
 * Exercises Keychain against a real Secret Service and checks its effect with direct libsecret
 * calls. Keychain::get prefers the current service, falls back to the earlier one and moves over
 * what it finds there. Keychain::read looks in one named service and moves nothing, so the tests
 * use it to see where an item lies. The last test cuts the connection to the bus and therefore
 * runs in a process of its own.
 */
#include "kit/crypto/Keychain.h"
#include "kit/crypto/KeychainError.h"

#include "KeychainTestSupport.h"

#include "support/TestUtil.h"

#include <QUuid>

#include <libsecret/secret.h>

#include <cstdlib>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// A fresh account name per test: the tests share one keyring.
QString freshAccount(const char* prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// How many items of the current service carry the account name.
int itemCount(const QString& account)
{
    GError* error = nullptr;
    // Without SECRET_SEARCH_ALL the search stops at the first match, and a duplicate would go
    // unnoticed.
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
        Keychain::currentService, "account", account.toUtf8().constData(), nullptr);
    EXPECT_EQ(error, nullptr);
    const int count = int(g_list_length(items));
    // The search hands over both the list and a reference to each item, so both are released here.
    g_list_free_full(items, g_object_unref);
    return count;
}

const QString current = QString::fromLatin1(Keychain::currentService);
const QString earlier = QString::fromLatin1(Keychain::earlierService);

} // namespace

TEST(Keychain, missingItemIsNothingAndNoError)
{
    const QString account = freshAccount("session:");
    EXPECT_FALSE(Keychain::get(account).has_value());
    EXPECT_FALSE(Keychain::read(account, earlier).has_value());
    Keychain::remove(account); // nothing to delete is no failure
}

TEST(Keychain, setReplacesInPlaceAndKeepsBinaryData)
{
    const QString account = freshAccount("recovery-key:");
    QByteArray first(32, '\0');
    // The values run from 0 to 217 in steps of 7. The first is NUL, which would cut a C string to
    // nothing, and from 133 on they are not valid UTF-8.
    for (int i = 0; i < first.size(); ++i)
        first[i] = char(i * 7); // includes NUL and bytes that are no UTF-8
    Keychain::set(first, account);
    EXPECT_EQ(Keychain::get(account), first);

    // These 15 bytes are shorter than the 32 before, so a leftover tail of the first value would
    // show.
    const QByteArray second("zweiter Wert \xc3\xa4");
    Keychain::set(second, account);
    EXPECT_EQ(Keychain::read(account, current), second);

    EXPECT_EQ(itemCount(account), 1);
    Keychain::remove(account);
}

TEST(Keychain, itemOfEarlierServiceMovesOverOnFirstGet)
{
    const QString account = freshAccount("session:");
    storeUnderEarlierService("token-aus-alter-version", account);
    // Proves that the item starts out under the earlier service alone; otherwise the get below
    // could succeed without moving anything.
    ASSERT_FALSE(Keychain::read(account, current).has_value());

    EXPECT_EQ(Keychain::get(account), QByteArray("token-aus-alter-version"));
    EXPECT_EQ(Keychain::read(account, current), QByteArray("token-aus-alter-version"));
    EXPECT_FALSE(Keychain::read(account, earlier).has_value());
    // The earlier item is gone by now, so this second get has to be served from the current
    // service.
    EXPECT_EQ(Keychain::get(account), QByteArray("token-aus-alter-version"));
}

TEST(Keychain, currentServiceWinsOverEarlierOne)
{
    const QString account = freshAccount("session:");
    storeUnderEarlierService("alt", account);
    Keychain::set(QByteArray("neu"), account);
    EXPECT_EQ(Keychain::get(account), QByteArray("neu"));
    // The earlier item is left alone by a read that did not need it.
    EXPECT_EQ(Keychain::read(account, earlier), QByteArray("alt"));
    Keychain::remove(account);
}

TEST(Keychain, removeDeletesInBothServices)
{
    const QString both = freshAccount("kestrovalen-user:");
    storeUnderEarlierService("alt", both);
    Keychain::set(QByteArray("neu"), both);
    const QString onlyEarlier = freshAccount("kestrovalen-user:");
    storeUnderEarlierService("alt", onlyEarlier);

    Keychain::remove(both);
    Keychain::remove(onlyEarlier);
    for (const QString& account : { both, onlyEarlier }) {
        // The reads come before get, because get may itself move an earlier item and so blur which
        // service still held it.
        EXPECT_FALSE(Keychain::read(account, current).has_value());
        EXPECT_FALSE(Keychain::read(account, earlier).has_value());
        EXPECT_FALSE(Keychain::get(account).has_value());
    }
}

TEST(Keychain, errorMessageNamesTheStore)
{
    EXPECT_EQ(KeychainError(2, QStringLiteral("Zugriff verweigert")).message(),
        QStringLiteral("Schlüsselbund: Zugriff verweigert"));
    // With no text given, the message falls back to the status number.
    const KeychainError bare(-25308);
    EXPECT_EQ(bare.status(), -25308);
    EXPECT_EQ(bare.message(), QStringLiteral("Schlüsselbund: Fehler -25308"));
}

// Without a Secret Service every call fails with the typed error; nothing
// falls back to plain storage. Runs in a fresh process so that no earlier
// connection to the test keyring is reused.
TEST(KeychainDeathTest, unreachableServiceFailsWithKeychainError)
{
    // The threadsafe style starts the test binary anew for the child instead of only forking, so
    // the child inherits no open bus connection. The changed environment variable stays in the
    // child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kestrovalen-bus", 1);
            int failures = 0;
            const QString account = freshAccount("session:");
            try {
                Keychain::set(QByteArray("x"), account);
            } catch (const KeychainError& error) {
                // The comparison adds 1 only if the message has the prefix, so a wrong text counts
                // as a missing failure.
                failures += error.message().startsWith(QStringLiteral("Schlüsselbund: "));
            }
            try {
                (void)Keychain::get(account);
            } catch (const KeychainError&) {
                // Exit code 0 needs exactly two failures, one from set and one from get. The
                // remove that follows stands outside any try block, so the test also relies on it
                // returning without an exception.
                ++failures;
            }
            Keychain::remove(account);
            std::exit(failures == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
