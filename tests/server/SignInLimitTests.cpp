// Sign-in challenges that strangers cannot push out, limits per client
// address, and a request log that shows every path whole.
#include "RawApi.h"

#include "server/RateLimiter.h"

#include <atomic>
#include <thread>
#include <vector>

using namespace kestrovalen;
using namespace kestrovalen::test;

// Anyone may ask for challenges for any account id; the owner's own
// challenge must still work however many were asked for before it is used.
TEST(SignInChallenges, StrangersCannotPushOutTheOwnersChallenge)
{
    ServerProcess server;
    RawApi api(server);
    TestAccount owner;
    owner.create(api, server.baseUrl());

    const Reply issued = api.post("/api/v1/auth/challenge", json {{"accountId", owner.id()}});
    ASSERT_EQ(issued.status, 200);
    const std::string challenge = issued.json().value("challenge", "");
    EXPECT_EQ(challenge.size(), 43u);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(api.post("/api/v1/auth/challenge", json {{"accountId", owner.id()}}).status, 200) << i;

    const std::string signature = owner.keys.sign(QString::fromStdString(challenge), *Url::parse(server.baseUrl())).toStdString();
    const json body {{"accountId", owner.id()}, {"challenge", challenge}, {"signature", signature}, {"deviceName", "Laptop"}};
    EXPECT_EQ(api.post("/api/v1/auth/session", body).status, 200);
    // Spent, and remembered as spent.
    EXPECT_EQ(api.post("/api/v1/auth/session", body).status, 401);

    // A challenge the server did not issue, or changed in one character, is refused.
    for (std::string forged : {std::string(43, 'A'), challenge}) {
        forged[10] = forged[10] == 'B' ? 'C' : 'B';
        const std::string forgedSignature
            = owner.keys.sign(QString::fromStdString(forged), *Url::parse(server.baseUrl())).toStdString();
        EXPECT_EQ(api.post("/api/v1/auth/session",
                           json {{"accountId", owner.id()}, {"challenge", forged}, {"signature", forgedSignature}, {"deviceName", "x"}})
                      .status,
                  401);
    }
}

// A stranger behind the owner's address keeps asking for challenges for the
// owner's account, as fast as they come: the owner still signs in. Past the
// address's budget, challenges wait their turn instead of being refused, so
// the owner's waits behind at most one of the stranger's per connection.
TEST(SignInChallenges, AStrangersFloodDoesNotLockTheOwnerOut)
{
    ServerProcess server({QStringLiteral("--challenge-limit"), QStringLiteral("240")});
    RawApi api(server);
    TestAccount owner;
    owner.create(api, server.baseUrl());

    std::atomic<bool> stop {false};
    std::atomic<int> answered {0};
    std::atomic<int> refused {0};
    std::vector<std::thread> stranger;
    for (int connection = 0; connection < 4; ++connection) {
        stranger.emplace_back([&] {
            RawApi own(server);
            while (!stop) {
                const int status = own.post("/api/v1/auth/challenge", json {{"accountId", owner.id()}}).status;
                ++(status == 200 ? answered : refused);
            }
        });
    }
    // The budget of 240 is spent and the stranger's requests are being paced
    // before the owner asks.
    while (answered + refused < 250)
        std::this_thread::yield();
    owner.signIn(api, server.baseUrl(), "Laptop");
    stop = true;
    for (auto& thread : stranger)
        thread.join();
    EXPECT_FALSE(owner.token.empty());
    EXPECT_EQ(refused, 0) << "paced, never refused";
}

TEST(SignInChallenges, RegistrationsAreLimitedPerAddress)
{
    ServerProcess server({QStringLiteral("--registration-limit"), QStringLiteral("2")});
    RawApi api(server);
    for (int i = 0; i < 2; ++i) {
        TestAccount other;
        ASSERT_EQ(api.post("/api/v1/accounts", other.registration()).status, 201) << i;
    }
    TestAccount third;
    const Reply refused = api.post("/api/v1/accounts", third.registration());
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.json().value("message", ""), "Zu viele Anfragen von dieser Adresse. Bitte später erneut versuchen.");
    const auto retry = refused.headers.find("Retry-After");
    ASSERT_NE(retry, refused.headers.end());
    EXPECT_GE(std::stoi(retry->second), 1);
    // Other routes are not counted.
    EXPECT_EQ(api.get("/api/v1/server").status, 200);
}

// Buckets refill with time and count each address on its own; an IPv6
// client counts by its /64 network.
TEST(SignInChallenges, RateLimiterBuckets)
{
    server::RateLimiter limiter(2, 60'000);
    EXPECT_EQ(limiter.take("192.0.2.1", 0), 0);
    EXPECT_EQ(limiter.take("192.0.2.1", 0), 0);
    EXPECT_EQ(limiter.take("192.0.2.1", 0), 30);
    EXPECT_EQ(limiter.take("192.0.2.2", 0), 0);
    EXPECT_EQ(limiter.take("192.0.2.1", 30'000), 0);
    EXPECT_EQ(limiter.take("192.0.2.1", 30'000), 30);

    EXPECT_EQ(server::RateLimiter::clientKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(server::RateLimiter::clientKey("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(server::RateLimiter::clientKey("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(server::RateLimiter::clientKey("192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(limiter.take("2001:db8:1:2::1", 0), 0);
    EXPECT_EQ(limiter.take("2001:db8:1:2::2", 0), 0);
    EXPECT_GT(limiter.take("2001:db8:1:2::3", 0), 0);

    // Full buckets are forgotten; a forgotten address starts full again.
    limiter.prune(10 * 60'000);
    EXPECT_EQ(limiter.take("192.0.2.1", 10 * 60'000), 0);
}

// A full table takes every newcomer in place of the address that asked
// least recently; the addresses still being limited stay limited.
TEST(SignInChallenges, AFullRateLimiterForgetsTheLeastRecentAddress)
{
    server::RateLimiter limiter(1, 60'000, 3);
    for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
        ASSERT_EQ(limiter.take(address, 0), 0) << address;
    EXPECT_GT(limiter.take("192.0.2.1", 1), 0);

    // .2 asked least recently and gives way; the newcomer is not refused.
    EXPECT_EQ(limiter.take("192.0.2.4", 2), 0);
    EXPECT_EQ(limiter.size(), 3u);
    const struct {
        const char* address;
        bool limited;
    } after[] = {{"192.0.2.1", true}, {"192.0.2.3", true}, {"192.0.2.4", true}, {"192.0.2.2", false}};
    for (const auto& expected : after)
        EXPECT_EQ(limiter.take(expected.address, 3) > 0, expected.limited) << expected.address;
    EXPECT_EQ(limiter.size(), 3u);
}

namespace {

// Sends the bytes on a new connection and reads until the server closes it,
// which it does only after the request's log line is written.
std::string exchangeUntilClosed(int port, const std::string& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return {};
    }
    (void)!::write(fd, request.data(), request.size());
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, size_t(n));
    ::close(fd);
    return answer;
}

} // namespace

// A decoded NUL or line break in a path neither cuts the log line (losing
// its status) nor starts a forged one.
TEST(RequestLog, PathsAreLoggedEscaped)
{
    ServerProcess server;
    const std::string answer = exchangeUntilClosed(
        server.port(), "GET /api/v1/items/%00ab%0Afake%20line HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_GT(answer.size(), 12u);
    const std::string status = answer.substr(9, 3);
    const std::string log = server.log().toStdString();
    EXPECT_NE(log.find("GET /api/v1/items/%00ab%0Afake%20line " + status + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nfake line"), std::string::npos) << log;
}
