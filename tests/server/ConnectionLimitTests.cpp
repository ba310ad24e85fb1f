// Slow, idle and many connections: the server keeps answering everyone else.
#include "RawApi.h"

#include <poll.h>

#include <vector>

using namespace kestrovalen;
using namespace kestrovalen::test;

namespace {

int statusOf(const std::string& answer)
{
    return answer.size() > 12 && answer.compare(0, 5, "HTTP/") == 0 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

bool sendAll(int fd, const std::string& bytes)
{
    return ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

} // namespace

// Slow clients on many addresses hold more connections than the server has
// workers, and fill one address's places; a client elsewhere is answered all
// the same, and a newcomer on the full address makes room by pushing out
// that address's oldest slow connection.
TEST(Connections, SlowClientsDoNotKeepOthersWaiting)
{
    ServerProcess server({QStringLiteral("--connections-per-address"), QStringLiteral("4"), QStringLiteral("--head-timeout"),
                          QStringLiteral("600")});
    const std::string partialHead = "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<int> slow;
    for (int address = 2; address < 30; ++address) {
        const std::string source = "127.0.0." + std::to_string(address);
        for (int i = 0; i < 4; ++i) {
            const int fd = RawApi::connectFrom(source.c_str(), server.port());
            ASSERT_GE(fd, 0) << source;
            ASSERT_TRUE(sendAll(fd, partialHead));
            slow.push_back(fd);
        }
    }

    const int newcomer = RawApi::connectFrom("127.0.0.2", server.port());
    ASSERT_GE(newcomer, 0);
    EXPECT_EQ(RawApi::readToEnd(slow[0]), "") << "the address's oldest slow connection is dropped";
    ASSERT_TRUE(sendAll(newcomer, "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(statusOf(RawApi::readToEnd(newcomer)), 200);
    ::close(newcomer);

    // The slow connections are all still open while these are answered.
    RawApi api(server);
    EXPECT_EQ(api.get("/api/v1/server").status, 200);
    TestAccount account;
    account.create(api, server.baseUrl());
    EXPECT_EQ(api.get("/api/v1/account", account.auth()).status, 200);
    for (const int fd : slow)
        ::close(fd);
}

// A head that has not arrived whole by its deadline is ended with 408, and a
// small body that has not by the same time with 400, however steadily their
// bytes trickle in; a connection that never sends anything is closed
// without a word.
TEST(Connections, SlowRequestsEndAtTheirDeadline)
{
    ServerProcess server({QStringLiteral("--head-timeout"), QStringLiteral("1")});
    struct Case {
        const char* name;
        std::string start;
        std::string trickle;
        int status;
    };
    const Case cases[] = {
        {"head", "GET /api/v1/server HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-Slow: 1\r\n", 408},
        {"small body",
         "POST /api/v1/auth/challenge HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: 4096\r\n\r\n{",
         " ", 400},
        {"nothing", "", "", 0},
    };
    for (const Case& c : cases) {
        const int fd = RawApi::connectFrom("127.0.0.1", server.port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(c.start.empty() || sendAll(fd, c.start));
        // Keeps sending a little, well within any per-read time-out, until
        // the server answers or closes; the bound only stops a server that
        // never does.
        bool ended = false;
        for (int round = 0; round < 600 && !ended; ++round) {
            pollfd entry {fd, POLLIN, 0};
            ended = ::poll(&entry, 1, 200) > 0;
            if (!ended && !c.trickle.empty())
                (void)!::write(fd, c.trickle.data(), c.trickle.size());
        }
        EXPECT_TRUE(ended) << c.name;
        EXPECT_EQ(statusOf(RawApi::readToEnd(fd)), c.status) << c.name;
        ::close(fd);
    }
}
