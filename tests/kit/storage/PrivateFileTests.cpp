/*
 * Checks PrivateFile on a real temporary folder: the permissions it sets, how it replaces content
 * and what it treats as an error. A missing file or folder is an ordinary result, while a wrong
 * kind of entry or a refused write throws FileError. The fixture clears the process's umask for
 * each test, since a strict one could hide permissions that are too wide.
 */
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"

#include "support/TestUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

using namespace kestrovalen;

namespace {

mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    return info.st_mode & 07777;
}

// Runs with a permissive umask so that modes come from the code, not the process.
class PrivateFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_oldMask = ::umask(0); }
    // The umask belongs to the whole process, so later tests would inherit the cleared one.
    void TearDown() override { ::umask(m_oldMask); }

    QTemporaryDir m_dir;
    mode_t m_oldMask = 0;
};

} // namespace

TEST_F(PrivateFileTest, writeIsPrivateAndReplacesWholeFile)
{
    const QString path = m_dir.filePath(QStringLiteral("state.kestrovalen"));
    // The first text is longer than the second, so overwriting without shortening the file would
    // leave a visible tail.
    PrivateFile::write(path, "erste Fassung, etwas länger");
    EXPECT_EQ(modeOf(path), mode_t(0600));
    PrivateFile::write(path, "zweite");
    EXPECT_EQ(PrivateFile::read(path), QByteArray("zweite"));
    EXPECT_EQ(modeOf(path), mode_t(0600));
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(m_dir.path()).entryList(QDir::Files), QStringList { QStringLiteral("state.kestrovalen") });
}

TEST_F(PrivateFileTest, failedWriteKeepsOldContent)
{
    const QString folder = m_dir.filePath(QStringLiteral("locked"));
    PrivateFile::makeFolder(folder);
    const QString path = folder + QStringLiteral("/account.json");
    PrivateFile::write(path, "alt");
    // Without write permission on the folder no entry in it can be created or renamed, yet files
    // in it stay readable. Root is not bound by these bits, hence the check below.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    if (::geteuid() != 0) {
        test::expectThrow<FileError>([&] { PrivateFile::write(path, "neu"); });
        EXPECT_EQ(PrivateFile::read(path), QByteArray("alt"));
    }
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

TEST_F(PrivateFileTest, makeFolderCreatesPrivateChainAndKeepsExisting)
{
    const QString existing = m_dir.filePath(QStringLiteral("Kestrovalen"));
    ASSERT_TRUE(QDir().mkdir(existing));
    ::chmod(QFile::encodeName(existing).constData(), 0755);
    // Three levels are missing here. The new ones must come out as 0700, while the folder that was
    // there keeps its 0755.
    const QString deep = existing + QStringLiteral("/accounts/abc/blobs");
    PrivateFile::makeFolder(deep);
    PrivateFile::makeFolder(deep); // existing folders are no error
    EXPECT_EQ(modeOf(existing), mode_t(0755));
    EXPECT_EQ(modeOf(existing + QStringLiteral("/accounts")), mode_t(0700));
    EXPECT_EQ(modeOf(deep), mode_t(0700));

    // A file in the way is a failure, not a silent success.
    PrivateFile::write(existing + QStringLiteral("/file"), "x");
    test::expectThrow<FileError>([&] { PrivateFile::makeFolder(existing + QStringLiteral("/file/sub")); });
}

TEST_F(PrivateFileTest, readAndRemoveOfMissingThingsAreNoErrors)
{
    const QString path = m_dir.filePath(QStringLiteral("nichts"));
    // An empty optional means there is no file, which callers can tell apart from a file without
    // content.
    EXPECT_FALSE(PrivateFile::read(path).has_value());
    PrivateFile::remove(path);
    PrivateFile::removeFolder(path);
    // A folder where a file is expected is a read failure.
    test::expectThrow<FileError>([&] { (void)PrivateFile::read(m_dir.path()); });
}
