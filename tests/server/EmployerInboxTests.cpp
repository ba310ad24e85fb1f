/*
 * Runs a real server process and plays both sides of an employer's inbox: the administrator
 * through commands, the employee's device over HTTP. An invitation's token is traded once, by
 * joining, for a link id and an inbox token. The link id names where to deliver and which link to
 * leave, while the inbox token opens the listing, fetching and deleting of items. The steps build
 * on each other, since a delivery needs a joined link and leaving ends the token.
 */
#include "RawApi.h"

#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

// The inbox token travels in a header of its own, and it is the only credential these requests
// carry.
httplib::Headers inbox(const std::string& token)
{
    return {{"X-Kestrovalen-Inbox", token}};
}

} // namespace

// Follows one link from invitation to leaving, trying wrong tokens and unknown ids along the way.
TEST(EmployerInbox, InvitationJoinDeliveryAndLeave)
{
    ServerProcess server;
    RawApi api(server);
    const QString invited = server.admin({QStringLiteral("invite"), QStringLiteral("--company"), QStringLiteral("Muster GmbH"),
                                          QStringLiteral("--employee"), QStringLiteral("Erika Muster")});
    // The multiline option lets ^ and $ match at each line, so the link is found wherever it
    // stands in the command's output.
    const auto linkLine = QRegularExpression(QStringLiteral("^link (.+)$"), QRegularExpression::MultilineOption).match(invited);
    ASSERT_TRUE(linkLine.hasMatch()) << invited.toStdString();
    const QUrl joinLink(linkLine.captured(1));
    EXPECT_EQ(joinLink.scheme(), QStringLiteral("kestrovalen"));
    EXPECT_EQ(joinLink.host(), QStringLiteral("join"));
    const QUrlQuery query(joinLink);
    // The server's address is itself a URL inside a query, so it is fully decoded before it is
    // compared with the plain one.
    EXPECT_EQ(query.queryItemValue(QStringLiteral("s"), QUrl::FullyDecoded), server.baseUrl());
    const std::string token = query.queryItemValue(QStringLiteral("t")).toStdString();

    const Reply invitation = api.get("/api/v1/employer/invite?token=" + token);
    ASSERT_EQ(invitation.status, 200);
    EXPECT_EQ(invitation.json()["company"], "Muster GmbH");
    EXPECT_EQ(invitation.json()["employee"], "Erika Muster");
    EXPECT_EQ(api.get("/api/v1/employer/invite?token=").status, 404);
    EXPECT_EQ(api.get("/api/v1/employer/invite?token=made-up").status, 404);

    const std::string inboxKey = Base64URL::encode(secureRandomBytes(32)).toStdString();
    // A join refused for its key does not spend the invitation: the same token succeeds on the
    // next line.
    EXPECT_EQ(api.post("/api/v1/employer/join", json {{"token", token}, {"inboxKey", "kurz"}}).status, 400);
    const Reply joined = api.post("/api/v1/employer/join", json {{"token", token}, {"inboxKey", inboxKey}});
    ASSERT_EQ(joined.status, 201) << joined.body;
    const std::string linkId = joined.json()["id"];
    const std::string inboxToken = joined.json()["inboxToken"];
    EXPECT_EQ(joined.json()["company"], "Muster GmbH");
    EXPECT_EQ(api.post("/api/v1/employer/join", json {{"token", token}, {"inboxKey", inboxKey}}).status, 404)
        << "an invitation is good for one join";

    // The employer learns the key it seals for from the administrator's list.
    const QString links = server.admin({QStringLiteral("links")});
    EXPECT_TRUE(links.contains(QString::fromStdString(linkId)));
    EXPECT_TRUE(links.contains(QString::fromStdString(inboxKey)));

    const std::string message = randomBytes(500);
    // The file lies beside the data directory, not in it, so it does not mix with what the server
    // stores.
    const QString messageFile = server.dataDir() + QStringLiteral("/../message.bin");
    {
        // The block closes the file, which writes out what is still buffered, before the deliver
        // command reads it from another process.
        QFile file(messageFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(message));
    }
    // The command prints the new item's id. Its line end is trimmed, as the id goes into request
    // paths below.
    const std::string itemId = server.admin({QStringLiteral("deliver"), QStringLiteral("--link"),
                                             QString::fromStdString(linkId), messageFile})
                                   .trimmed()
                                   .toStdString();
    // A random id names no link, so the command fails. The count of one item below also shows that
    // this attempt delivered nothing.
    EXPECT_THROW(server.admin({QStringLiteral("deliver"), QStringLiteral("--link"), QString::fromStdString(randomItemId()),
                               messageFile}),
                 std::runtime_error);

    EXPECT_EQ(api.get("/api/v1/inbox").status, 401);
    EXPECT_EQ(api.get("/api/v1/inbox", inbox("made-up")).status, 401);
    const json items = api.get("/api/v1/inbox", inbox(inboxToken)).json()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], itemId);
    EXPECT_EQ(items[0]["company"], "Muster GmbH");
    EXPECT_EQ(items[0]["size"], 500);

    const Reply fetched = api.get("/api/v1/inbox/" + itemId, inbox(inboxToken));
    ASSERT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body == message);
    EXPECT_EQ(api.get("/api/v1/inbox/" + itemId, inbox("made-up")).status, 401);
    // The item is still there to delete after being fetched, so reading does not remove it. A
    // second delete finds nothing and gets 404.
    EXPECT_EQ(api.del("/api/v1/inbox/" + itemId, inbox(inboxToken)).status, 200);
    EXPECT_EQ(api.del("/api/v1/inbox/" + itemId, inbox(inboxToken)).status, 404);
    EXPECT_TRUE(api.get("/api/v1/inbox", inbox(inboxToken)).json()["items"].empty());

    // A valid token with an unknown link id gets 404, not 401. After the real link is left, the
    // token itself is no longer known and gets 401.
    EXPECT_EQ(api.del("/api/v1/employer/" + randomItemId(), inbox(inboxToken)).status, 404);
    EXPECT_EQ(api.del("/api/v1/employer/" + linkId, inbox(inboxToken)).status, 200);
    EXPECT_EQ(api.get("/api/v1/inbox", inbox(inboxToken)).status, 401);
}

// Both links stay joined throughout, so the second token is valid and each refusal comes from
// whose item or link it is.
TEST(EmployerInbox, OneLinksTokenOpensNoOtherInbox)
{
    ServerProcess server;
    RawApi api(server);
    // Invites and joins in one step and returns the join's answer, with the link's id and inbox
    // token.
    auto join = [&](const char* company) {
        const QString invited = server.admin({QStringLiteral("invite"), QStringLiteral("--company"), QString::fromLatin1(company),
                                              QStringLiteral("--employee"), QStringLiteral("E")});
        // Takes the token from the first line of the output, as all that follows the first space,
        // where the test above reads it from the link.
        const std::string token = invited.section(QLatin1Char('\n'), 0, 0).section(QLatin1Char(' '), 1).toStdString();
        return api.post("/api/v1/employer/join", json {{"token", token}, {"inboxKey", Base64URL::encode(secureRandomBytes(32)).toStdString()}})
            .json();
    };
    const json first = join("Erste AG");
    const json second = join("Zweite AG");
    const QString file = server.dataDir() + QStringLiteral("/../m.bin");
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(secureRandomBytes(100));
    }
    const std::string item = server.admin({QStringLiteral("deliver"), QStringLiteral("--link"),
                                           QString::fromStdString(first["id"].get<std::string>()), file})
                                 .trimmed()
                                 .toStdString();
    const std::string foreign = second["inboxToken"];
    // Another link's item is answered like one that does not exist: it is absent from the list and
    // gives 404, where an unknown token would give 401.
    EXPECT_TRUE(api.get("/api/v1/inbox", inbox(foreign)).json()["items"].empty());
    EXPECT_EQ(api.get("/api/v1/inbox/" + item, inbox(foreign)).status, 404);
    EXPECT_EQ(api.del("/api/v1/inbox/" + item, inbox(foreign)).status, 404);
    EXPECT_EQ(api.del("/api/v1/employer/" + first["id"].get<std::string>(), inbox(foreign)).status, 404);
    // Asked last, with the first link's own token: one item shows that neither the foreign delete
    // nor the foreign leave took effect.
    EXPECT_EQ(api.get("/api/v1/inbox", inbox(first["inboxToken"])).json()["items"].size(), 1u);
}
