#include "RawApi.h"

#include <QFile>
#include <QTemporaryDir>

using namespace kestrovalen;
using namespace kestrovalen::test;

TEST(ReleaseFeed, ServesTheFeedAndPlainFilesOfItsFolderOnly)
{
    QTemporaryDir releases;
    const QByteArray archive = secureRandomBytes(5000);
    const json release = {{"version", "0.2"},
                          {"url", "https://example.org/releases/kestrovalen-0.2.tar"},
                          {"sha256", Sha256::hex(archive).toStdString()},
                          {"size", archive.size()}};
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(releases.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    write("linux.json", QByteArray::fromStdString(release.dump()));
    write("kestrovalen-0.2.tar", archive);
    write(".hidden", "x");
    ASSERT_TRUE(QFile::link(QStringLiteral("/etc/hostname"), releases.filePath(QStringLiteral("link"))));

    ServerProcess server({QStringLiteral("--releases"), releases.path()});
    RawApi api(server);
    const Reply feed = api.get("/api/v1/apps/linux");
    ASSERT_EQ(feed.status, 200);
    EXPECT_EQ(feed.json(), release);
    const Reply file = api.get("/releases/kestrovalen-0.2.tar");
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(QByteArray::fromStdString(file.body), archive);
    for (const char* path : {"/releases/link", "/releases/.hidden", "/releases/..%2Fdata%2Fserver.sqlite", "/releases/missing"})
        EXPECT_EQ(api.get(path).status, 404) << path;

    ServerProcess without;
    EXPECT_EQ(RawApi(without).get("/api/v1/apps/linux").status, 404);
}
