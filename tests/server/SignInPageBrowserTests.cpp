// The sign-in page's cookie for browsers that signed in before, in Debian's
// Chromium, against other services on the same host name: cookies ignore
// ports, so those services see it and may set cookies of the same name.

#include "RawApi.h"

#include "support/HeadlessBrowser.h"
#include "support/ScriptedServer.h"
#include "support/SelfSignedCertificate.h"

#include <QTemporaryDir>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

constexpr char password[] = "richtig-geheim";
constexpr char email[] = "erika@example.org";
// A name the browser resolves to loopback without taking it for loopback,
// so that plain http there is no secure origin, as on a real host.
constexpr char host[] = "kestrovalen.test";

void addUser(ServerProcess& server)
{
    server.admin({QStringLiteral("add-user"), QStringLiteral("--email"), QString::fromLatin1(email), QStringLiteral("--name"),
                  QStringLiteral("Erika Muster"), QStringLiteral("--verified")},
                 QByteArray(password) + '\n');
}

// Sends the sign-in form from a page of the server's own origin, as the
// page's form does, with the browser's cookies or without any (a stranger):
// 303 when it signed in, else the page's status.
int submit(HeadlessBrowser& browser, const std::string& secret, bool withCookies)
{
    const std::string verifier = Base64URL::encode(secureRandomBytes(32)).toStdString();
    const nlohmann::json form = {
        {"challenge", Base64URL::encode(Sha256::hash(QByteArray::fromStdString(verifier))).toStdString()},
        {"state", "s"},
        {"device", "Laptop"},
        {"email", email},
        {"password", secret},
    };
    const nlohmann::json answer = browser.run(
        "return fetch('/connect', {method: 'POST', body: new URLSearchParams(arguments[0]), redirect: 'manual',"
        " credentials: arguments[1] ? 'same-origin' : 'omit'})"
        ".then(r => r.type === 'opaqueredirect' ? 303 : r.status);",
        {form, withCookies});
    return answer.get<int>();
}

// The browser's cookie for the signed-in user, as it holds it for the open
// page's address.
nlohmann::json knownBrowserCookie(HeadlessBrowser& browser)
{
    for (const nlohmann::json& cookie : browser.cookies()) {
        if (cookie.value("name", "").find("kestrovalen-browser-") != std::string::npos)
            return cookie;
    }
    return nullptr;
}

// Ten wrong passwords from a stranger lock the address for every browser
// that never signed in to it.
void lockOutStrangers(HeadlessBrowser& browser)
{
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(submit(browser, "falsch", false), 401) << i;
    ASSERT_EQ(submit(browser, password, false), 429);
}

} // namespace

// Over HTTPS the cookie carries the __Host- prefix: the browser then takes
// no cookie of that name from plain http on another port of the host, nor
// one set for the whole domain by a neighbour, and the owner stays known.
TEST(SignInPageInBrowser, OverHttpsNoOtherServiceOnTheHostCanSetTheCookie)
{
    QTemporaryDir folder;
    const QString cert = folder.filePath(QStringLiteral("cert.pem"));
    const QString key = folder.filePath(QStringLiteral("key.pem"));
    ASSERT_TRUE(writeSelfSigned(cert, key));
    ServerProcess server(
        {QStringLiteral("--cert"), cert, QStringLiteral("--key"), key, QStringLiteral("--sign-in-limit"), QStringLiteral("100")});
    addUser(server);
    const std::string origin = "https://" + std::string(host) + ':' + std::to_string(server.port());

    HeadlessBrowser browser(HeadlessBrowser::Screen::desktop, {host, std::string("other.") + host});
    browser.open(origin + "/api/v1/server");
    ASSERT_EQ(submit(browser, password, true), 303);
    const nlohmann::json cookie = knownBrowserCookie(browser);
    ASSERT_TRUE(cookie.is_object()) << browser.cookies().dump();
    const std::string name = cookie["name"];
    EXPECT_EQ(name.rfind("__Host-kestrovalen-browser-", 0), 0u) << name;
    EXPECT_EQ(cookie["path"], "/");
    EXPECT_EQ(cookie["domain"], host) << "a cookie for this host alone";
    EXPECT_EQ(cookie["secure"], true);
    EXPECT_EQ(cookie["httpOnly"], true);
    EXPECT_EQ(cookie["sameSite"], "Strict");

    ScriptedServer other;
    ScriptedResponse tossing(200, "{}");
    for (const char* attributes : {"; Path=/; Secure", "; Path=/connect; Secure", "; Path=/",
                                   "; Domain=kestrovalen.test; Path=/; Secure", "; Domain=kestrovalen.test; Path=/connect"})
        tossing.headers.emplace_back("Set-Cookie", name + "=tossed" + attributes);
    other.setFallback(tossing);
    for (const std::string& neighbour : {std::string(host), std::string("other.") + host})
        browser.open("http://" + neighbour + ':' + std::to_string(other.port()) + "/");
    ASSERT_GE(other.requestCount(), 2u);

    // What the browser holds for the sign-in page: the real cookie alone.
    browser.open(origin + "/connect");
    int held = 0;
    for (const nlohmann::json& each : browser.cookies()) {
        if (each["name"] == name) {
            ++held;
            EXPECT_EQ(each["value"], cookie["value"]);
        }
    }
    EXPECT_EQ(held, 1) << browser.cookies().dump();

    browser.open(origin + "/api/v1/server");
    lockOutStrangers(browser);
    EXPECT_EQ(submit(browser, password, true), 303) << "the owner's browser is still known";
}

// Plain http cannot carry the prefix; there another service on the host may
// set a cookie of the same name for a longer path, which the browser then
// sends first. The real one after it still counts.
TEST(SignInPageInBrowser, OverHttpATossedCookieSentFirstDoesNotHideTheRealOne)
{
    ServerProcess server({QStringLiteral("--sign-in-limit"), QStringLiteral("100")});
    addUser(server);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    HeadlessBrowser browser;
    browser.open(origin + "/api/v1/server");
    ASSERT_EQ(submit(browser, password, true), 303);
    const nlohmann::json cookie = knownBrowserCookie(browser);
    ASSERT_TRUE(cookie.is_object()) << browser.cookies().dump();
    const std::string name = cookie["name"];
    EXPECT_EQ(name.rfind("kestrovalen-browser-", 0), 0u) << name;
    EXPECT_EQ(cookie["path"], "/");

    ScriptedServer other;
    ScriptedResponse tossing(200, "{}");
    tossing.headers.emplace_back("Set-Cookie", name + "=tossed; Path=/connect");
    other.setFallback(tossing);
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port());
    browser.open(elsewhere + "/");
    // What the browser sends to a sign-in page, seen by the other service.
    browser.open(elsewhere + "/connect");
    std::string sent;
    for (const RecordedRequest& request : other.requests()) {
        if (request.path == "/connect")
            sent = request.header("cookie");
    }
    EXPECT_EQ(sent, name + "=tossed; " + name + '=' + cookie["value"].get<std::string>());

    browser.open(origin + "/api/v1/server");

    lockOutStrangers(browser);
    EXPECT_EQ(submit(browser, password, true), 303) << "the owner's browser is still known";
}
