/*
 * Checks the Base32 text form beneath recovery keys, then the keys' displayed form, and last the
 * short check codes. A key goes out through displayed() and comes back through fromDisplayed(),
 * which forgives many typing habits and otherwise throws a RecoveryKeyError. Reading judges the
 * characters first, then the length, then the checksum, and the error cases below depend on that
 * order.
 */
#include "kit/crypto/Base32.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/RecoveryKeyError.h"
#include "support/TestUtil.h"

#include <QRegularExpression>

using namespace kestrovalen;

namespace {

// Returns the caught error, so that a case can look at its kind, character and message.
RecoveryKeyError readError(const QString& text)
{
    return test::expectThrow<RecoveryKeyError>([&] { (void)RecoveryKey::fromDisplayed(text); });
}

} // namespace

TEST(Base32, EncodesMostSignificantBitFirstWithoutPadding)
{
    EXPECT_EQ(Base32::encode({}), QString());
    // Eight one bits split into 11111 and 111, the latter filled with zeros on the right to 11100:
    // values 31 and 28, written Z and W.
    EXPECT_EQ(Base32::encode(QByteArray(1, '\xff')), QStringLiteral("ZW"));
    EXPECT_EQ(Base32::encode(QByteArray(1, '\x01')), QStringLiteral("04"));
    // 256 bits need 52 characters of five bits, the last one partly filled; 35 bytes are 280 bits
    // and fill 56 characters exactly.
    EXPECT_EQ(Base32::encode(QByteArray(32, '\0')).size(), 52);
    EXPECT_EQ(Base32::encode(QByteArray(35, '\0')).size(), 56);
    EXPECT_EQ(Base32::encode("hello"), QStringLiteral("D1JPRV3F"));
    EXPECT_EQ(Base32::decode(u"D1JPRV3F"), QByteArray("hello"));
    // Full upper-casing: a sharp s becomes "SS", both valid characters.
    EXPECT_EQ(Base32::decode(u"ß"), Base32::decode(u"SS"));
}

TEST(RecoveryKey, DisplayedFormIsFourteenBlocksOfFour)
{
    const RecoveryKey key;
    const QString text = key.displayed();
    // 56 characters in fourteen blocks, with 13 dashes between them.
    EXPECT_EQ(text.size(), 69);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^([0-9A-HJKMNP-TV-Z]{4}-){13}[0-9A-HJKMNP-TV-Z]{4}$")).match(text).hasMatch()) << text.toStdString();
    EXPECT_EQ(RecoveryKey::fromDisplayed(text), key);
    EXPECT_EQ(RecoveryKey(key.bytes()), key);
}

TEST(RecoveryKey, ForgivingTypedForms)
{
    const RecoveryKey key;
    const QString text = key.displayed();
    QString confusable = text;
    // The displayed alphabet has neither the letter O nor L, so reading them as 0 and 1 is
    // unambiguous.
    confusable.replace(QLatin1Char('0'), QLatin1Char('O')).replace(QLatin1Char('1'), QLatin1Char('l'));
    const QStringList variants = {
        text.toLower(),
        QString(text).replace(QLatin1Char('-'), QLatin1Char(' ')),
        QString(text).replace(QLatin1Char('-'), QStringLiteral("\r\n")),
        QString(text).replace(QLatin1Char('-'), QString(QChar(0x2028))),
        confusable,
        text + QLatin1Char('0'), // 57 characters: the extra bits are dropped
    };
    for (const QString& variant : variants)
        EXPECT_EQ(RecoveryKey::fromDisplayed(variant), key) << variant.toStdString();
}

TEST(RecoveryKey, ReadingErrors)
{
    const QString text = RecoveryKey().displayed();

    // The other three letters are valid, and the offending one is reported in upper case although
    // it was typed in lower case.
    const auto u = readError(QStringLiteral("abcu"));
    EXPECT_EQ(u.errorCase(), RecoveryKeyError::Case::invalidCharacter);
    EXPECT_EQ(u.character(), QStringLiteral("U"));
    EXPECT_EQ(u.message(), QStringLiteral("„U“ kommt in einem Notfallschlüssel nicht vor."));

    // Index 4 is the first dash. A tab does not count as a separator, unlike the space and line
    // breaks accepted above.
    const auto tab = readError(QString(text).replace(4, 1, QLatin1Char('\t')));
    EXPECT_EQ(tab.character(), QStringLiteral("\t"));

    // An invalid character is reported before a wrong length.
    EXPECT_EQ(readError(QStringLiteral("!")).errorCase(), RecoveryKeyError::Case::invalidCharacter);

    // Separators alone read as no characters at all. One character less leaves 55, or 34 whole
    // bytes; two more make 58, or 36 whole bytes, whereas a single extra one still gives 35.
    for (const QString& shortText : {QString(), QStringLiteral("- - -"), text.left(text.size() - 1), text + QStringLiteral("00")})
        EXPECT_EQ(readError(shortText), RecoveryKeyError::invalidLength()) << shortText.toStdString();
    EXPECT_EQ(RecoveryKeyError::invalidLength().message(),
              QStringLiteral("Der Notfallschlüssel ist unvollständig. Er hat 14 Blöcke mit je 4 Zeichen."));

    // The last four characters carry checksum bits only.
    for (qsizetype i = text.size() - 4; i < text.size(); ++i) {
        QString typo = text;
        // The replacement is a valid character that differs from the old one, so neither the
        // character check nor the length check can catch it first.
        typo[i] = typo[i] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        EXPECT_EQ(readError(typo), RecoveryKeyError::checksumMismatch());
    }
    EXPECT_EQ(RecoveryKeyError::checksumMismatch().message(), QStringLiteral("Der Notfallschlüssel enthält einen Tippfehler."));

    // Raw bytes of the wrong length are refused by the constructor with the same error as a short
    // text.
    EXPECT_EQ(test::expectThrow<RecoveryKeyError>([] { RecoveryKey(QByteArray(31, 'x')); }), RecoveryKeyError::invalidLength());
}

// Six characters take the first 30 bits of the digest. For "abc" it starts ba 78 16 bf, which
// splits into 23, 9, 28, 1, 13, 15 and reads Q9W-1DF.
TEST(CheckCode, SevenCharactersFromTheDigest)
{
    const QString code = checkCode("label|", "material");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-HJKMNP-TV-Z]{3}-[0-9A-HJKMNP-TV-Z]{3}$")).match(code).hasMatch());
    EXPECT_EQ(code, checkCode("label|", "material"));
    EXPECT_NE(code, checkCode("label|", "materiaL"));
    // The first six Base32 characters of SHA-256("abc").
    EXPECT_EQ(checkCode("", "abc"), QStringLiteral("Q9W-1DF"));
}
