#include "kit/storage/FileSyncer.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

using namespace kestrovalen;

// Files queued from two threads at once, more than the syncer has threads:
// wait() returns once all are through and names only the file that could not
// be synced, once; the syncer goes on after a failure.
TEST(FileSyncerTest, SyncsEveryQueuedFileAndNamesTheOnesThatFailed)
{
    QTemporaryDir dir;
    const auto make = [&](const QString& name) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(5000, 'x'));
        return path;
    };
    std::vector<QString> paths;
    for (int i = 0; i < 40; ++i)
        paths.push_back(make(QString::number(i)));
    const QString missing = dir.filePath(QStringLiteral("fehlt"));

    FileSyncer syncer(3);
    EXPECT_TRUE(syncer.wait().empty());
    std::thread other([&] {
        for (std::size_t i = 0; i < paths.size(); i += 2)
            syncer.add(paths[i]);
    });
    for (std::size_t i = 1; i < paths.size(); i += 2)
        syncer.add(paths[i]);
    syncer.add(missing);
    other.join();
    const std::vector<FileSyncer::Failure> failed = syncer.wait();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.front().first, missing);
    EXPECT_EQ(failed.front().second, ENOENT);
    // The synced files are named once, the failure only by wait().
    FileSyncer::Done done = syncer.takeDone();
    std::sort(done.synced.begin(), done.synced.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(done.synced, paths);
    EXPECT_TRUE(done.failures.empty());
    EXPECT_TRUE(syncer.takeDone().synced.empty());

    syncer.add(make(QStringLiteral("danach")));
    EXPECT_TRUE(syncer.wait().empty());
}
