// Wiping reaches the buffer that held a secret, not a fresh copy of it.
#include "kit/crypto/WipedBytes.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(SecretBytes, WipeReachesTheSharedBufferItself)
{
    // Through data() this would detach, wipe a fresh copy and leave the
    // buffer that held the secret untouched.
    QByteArray holder = secureRandomBytes(32);
    QByteArray copy = holder;
    ASSERT_EQ(copy.constData(), holder.constData());
    secureWipe(copy);
    EXPECT_TRUE(copy.isEmpty());
    EXPECT_EQ(holder, QByteArray(32, '\0'));

    // Bytes moved into WipedBytes are wiped where they are when it goes.
    QByteArray secret = secureRandomBytes(32);
    const QByteArray observer = secret;
    {
        const WipedBytes held(std::move(secret));
        EXPECT_EQ(held.view(), observer);
    }
    EXPECT_EQ(observer, QByteArray(32, '\0'));

    // Literals have no buffer of their own to wipe; they are only let go.
    QByteArray literal = QByteArrayLiteral("kein Geheimnis");
    secureWipe(literal);
    EXPECT_TRUE(literal.isEmpty());
    QByteArray empty;
    secureWipe(empty);
}

TEST(SecretBytes, WipedStringKeepsItsText)
{
    WipedString text;
    for (int i = 0; i < 1000; ++i)
        text += "Schlüssel";
    EXPECT_EQ(text.size(), 1000u * std::string("Schlüssel").size());
    EXPECT_EQ(text.substr(0, 10), "Schlüssel");
}
