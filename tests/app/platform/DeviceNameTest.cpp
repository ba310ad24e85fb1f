/*
 * Checks how a computer's display name is read from systemd's machine-info text and which name is
 * used when that one is missing. A table feeds prettyHostname() whole file contents, and
 * deviceName() is then given its candidates directly, so neither check needs a prepared system
 * file.
 */
#include "app/platform/DeviceName.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

TEST(DeviceName, ReadsThePrettyHostnameAsSystemdWritesIt)
{
    struct Case {
        const char* file;
        std::optional<QString> expected;
    };
    // The rows fix these rules: the last assignment wins, blanks inside the quotes are trimmed
    // too, and a value left empty by that counts as none.
    const Case cases[] = {
        { "PRETTY_HOSTNAME=\"Annas Laptop\"\n", QStringLiteral("Annas Laptop") },
        { "CHASSIS=laptop\nPRETTY_HOSTNAME='Büro-PC'\nICON_NAME=computer\n", QStringLiteral("Büro-PC") },
        { "PRETTY_HOSTNAME=Jans\\ \\\"Rechner\\\"", QStringLiteral("Jans \"Rechner\"") },
        { "PRETTY_HOSTNAME=Erster\nPRETTY_HOSTNAME=Zweiter\n", QStringLiteral("Zweiter") },
        { "  PRETTY_HOSTNAME=\"  Küche  \"  \r\n", QStringLiteral("Küche") },
        { "PRETTY_HOSTNAME=\"\"\n", std::nullopt },
        { "PRETTY_HOSTNAME=   \n", std::nullopt },
        { "# PRETTY_HOSTNAME=Alt\nCHASSIS=desktop\n", std::nullopt },
        { "XPRETTY_HOSTNAME=Falsch\n", std::nullopt },
        { "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_EQ(prettyHostname(QByteArrayView(c.file)), c.expected);
    }
}

TEST(DeviceName, FallsBackToTheHostNameThenComputer)
{
    EXPECT_EQ(deviceName(QStringLiteral("Annas Laptop"), QStringLiteral("anna-tp")), QStringLiteral("Annas Laptop"));
    EXPECT_EQ(deviceName(std::nullopt, QStringLiteral("anna-tp")), QStringLiteral("anna-tp"));
    EXPECT_EQ(deviceName(QStringLiteral("  "), QStringLiteral("anna-tp")), QStringLiteral("anna-tp"));
    EXPECT_EQ(deviceName(std::nullopt, QString()), QStringLiteral("Computer"));
    // Without arguments the answer depends on the machine running the test, so no exact name can
    // be expected.
    EXPECT_FALSE(deviceName().isEmpty());
}

} // namespace
