/*
 * Fixes the stored JSON form of a list of links byte for byte, reads it back, and checks that
 * malformed input yields no value.
 */
#include "kit/storage/CompanyLink.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace kestrovalen;

TEST(CompanyLink, StoredListRoundTripsInOrder)
{
    // Sorting by id, with or without regard to case, would swap these two.
    const std::vector<CompanyLink> links {
        { QStringLiteral("c2"), QStringLiteral("Zweite GmbH"), *Url::parse(u"https://Employer.example:8443/"), QStringLiteral("a2V5") },
        { QStringLiteral("C1"), QStringLiteral("Erste AG"), *Url::parse(u"http://127.0.0.1:9000"), std::nullopt },
    };
    const QByteArray json = CompanyLink::encode(links);
    // The second link has no key, so its object leaves signingKey out.
    EXPECT_EQ(json, R"([{"id":"c2","company":"Zweite GmbH","server":"https://Employer.example:8443/","signingKey":"a2V5"},)"
                    R"({"id":"C1","company":"Erste AG","server":"http://127.0.0.1:9000"}])");
    EXPECT_EQ(CompanyLink::decode(json), links);
    EXPECT_EQ(CompanyLink::decode("[]"), std::vector<CompanyLink> {});

    for (const QByteArray& bad : {
             // One bad entry refuses the whole list: in the fifth input only the second entry
             // lacks its company.
             QByteArray(), QByteArray("{}"), QByteArray("[1]"),
             QByteArray(R"([{"id":"a","company":"b"}])"),
             QByteArray(R"([{"id":"a","company":"b","server":"https://x"},{"id":"c","server":"https://y"}])"),
             QByteArray(R"([{"id":"a","company":"b","server":"no-scheme"}])"),
             QByteArray(R"([{"id":"a","company":"b","server":"https://x","signingKey":5}])") }) {
        EXPECT_FALSE(CompanyLink::decode(bad)) << bad.toStdString();
    }
}
