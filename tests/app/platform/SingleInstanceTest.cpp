/*
 * Checks how a second start of the program hands its files and links over a local socket to the
 * one already running. claim() returns true when the caller should go on running and false when
 * another instance took its arguments; isListening() tells separately whether later starts can
 * reach it. What is handed over comes out of the running instance as filesOpened and urlOpened,
 * which need its event loop to turn. Further tests cover the message format, the choice of a
 * folder no one else may enter, and a socket that belongs to another user.
 */
#include "app/platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kestrovalen;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    // The file has to exist, since arguments naming missing files are dropped. The space and
    // umlaut in its name take the path encoding through the whole trip.
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        pdf = folder.filePath(QStringLiteral("Lohn März.pdf"));
        QFile file(pdf);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("%PDF-1.4\n");
    }

    QString socketPath() const { return folder.filePath(QStringLiteral("kestrovalen.socket")); }

    // Sends raw bytes as a foreign program would.
    void sendRaw(const QByteArray& bytes)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write(bytes);
        // write() merely queues the bytes. No event loop runs here, so these waits are what pushes
        // them out before the connection is closed.
        while (socket.bytesToWrite() > 0)
            ASSERT_TRUE(socket.waitForBytesWritten(10000));
        socket.disconnectFromServer();
    }

    QTemporaryDir folder;
    QString pdf;
    const QString join = QStringLiteral("kestrovalen://join?s=https%3A%2F%2Fdocs.example.org&t=abc123");
};

} // namespace

TEST_F(SingleInstanceTest, ASecondStartForwardsFilesAndLinksAndStepsAside)
{
    SingleInstance first(socketPath());
    ASSERT_TRUE(first.claim({}));
    ASSERT_TRUE(first.isListening());
    // Only our user may connect.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(socketPath()).constData(), &info), 0);
    // The mask 077 covers all rights of group and others; none of them may be set.
    EXPECT_EQ(info.st_mode & 077, 0u);

    QSignalSpy files(&first, &SingleInstance::filesOpened);
    QSignalSpy urls(&first, &SingleInstance::urlOpened);

    SingleInstance second(socketPath());
    // The path is relative to the working directory of the start that sends it, so it must be made
    // absolute before it is handed over.
    const QString relative = QDir(QDir::currentPath()).relativeFilePath(pdf);
    // The PDF is named twice, as a relative path and as a file URL, and both come through as the
    // same absolute path without being merged. The option, the missing file, the folder, the web
    // link and the link with its scheme in capitals are dropped.
    EXPECT_FALSE(second.claim({ QStringLiteral("--verbose"), relative, join,
                                QUrl::fromLocalFile(pdf).toString(), folder.filePath(QStringLiteral("missing.pdf")),
                                folder.path(), QStringLiteral("https://evil.example/x"),
                                QStringLiteral("KESTROVALEN://join?t=1") }));
    EXPECT_FALSE(second.isListening());

    // This wait runs the event loop in which the first instance receives. The files are checked
    // right after it with no wait of their own, so they must have been reported by the time the
    // link is.
    QTRY_COMPARE_WITH_TIMEOUT(urls.count(), 1, 60000);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files.at(0).at(0).toStringList(), QStringList({ pdf, pdf }));
    EXPECT_EQ(urls.at(0).at(0).toUrl(), QUrl(join));

    // Given up (before a restart), the next start becomes the instance.
    first.release();
    EXPECT_FALSE(first.isListening());
    SingleInstance next(socketPath());
    EXPECT_TRUE(next.claim({ pdf }));
    EXPECT_TRUE(next.isListening());
}

TEST_F(SingleInstanceTest, AStartThatCannotListenGoesOnByItself)
{
    // Nobody took the arguments, so this start must not end: it runs with
    // them on its own, and says so through isListening().
    const QString socket = folder.filePath(QStringLiteral("gone/kestrovalen.socket"));
    SingleInstance alone(socket);
    EXPECT_TRUE(alone.claim({ pdf }));
    EXPECT_FALSE(alone.isListening());

    // Claimed again once it can (as after a failed update), it listens.
    ASSERT_TRUE(QDir(folder.path()).mkdir(QStringLiteral("gone")));
    EXPECT_TRUE(alone.claim({}));
    EXPECT_TRUE(alone.isListening());
    SingleInstance second(socket);
    // False shows that the recovered instance can really be reached, beyond what isListening()
    // says.
    EXPECT_FALSE(second.claim({ pdf }));
}

TEST_F(SingleInstanceTest, ForeignOrMalformedMessagesAreDropped)
{
    SingleInstance first(socketPath());
    ASSERT_TRUE(first.claim({}));
    QSignalSpy files(&first, &SingleInstance::filesOpened);
    QSignalSpy urls(&first, &SingleInstance::urlOpened);

    // The changes below depend on the layout: four bytes of magic, four for the length of the
    // rest, four for the number of entries, then the entries. Both numbers have their lowest byte
    // last, at index 7 and 11.
    const QByteArray good = SingleInstance::encode({ pdf });
    QByteArray wrongMagic = good;
    wrongMagic[0] = 'X';
    QByteArray overlong = good;
    overlong[7] = char(overlong[7] + 1); // announces one byte more than comes
    QByteArray countTooHigh = good;
    countTooHigh[11] = 2;
    // Announces 0x7fffffff bytes, almost 2 GiB, and brings 1024. A receiver that reserved memory
    // by the announced length would ask for all of it.
    QByteArray huge("KVO1");
    huge.append("\x7f\xff\xff\xff", 4);
    huge.append(QByteArray(1024, 'x'));
    QByteArray notUtf8 = SingleInstance::encode({ QStringLiteral("abc") });
    // The byte 0xff never occurs in UTF-8. Length and count still fit, so it is the text alone
    // that makes this message bad.
    notUtf8[notUtf8.size() - 1] = char(0xff);

    for (const QByteArray& bytes : { wrongMagic, overlong, countTooHigh, huge, notUtf8,
                                     QByteArray("GET / HTTP/1.1\r\n\r\n"), good.left(10) })
        sendRaw(bytes);
    // A well-formed message after all of them still arrives, and alone.
    sendRaw(good);
    QTRY_COMPARE_WITH_TIMEOUT(files.count(), 1, 60000);
    EXPECT_EQ(files.at(0).at(0).toStringList(), QStringList({ pdf }));
    EXPECT_EQ(urls.count(), 0);
}

TEST(SingleInstanceFormat, ClassifyKeepsOnlyExistingFilesAndOwnLinks)
{
    QTemporaryDir folder;
    const QString file = folder.filePath(QStringLiteral("a.png"));
    QFile(file).open(QIODevice::WriteOnly);
    // Two of the nine arguments survive: the existing regular file and the link with the host
    // "pair".
    const SingleInstance::Request request = SingleInstance::classify({
        file,
        folder.path(),                                      // a folder
        QStringLiteral("/dev/null"),                        // not a regular file
        QStringLiteral("relative.pdf"),                     // no folder to resolve it in
        QStringLiteral("kestrovalen://pair?s=x&id=1&k=2"),
        QStringLiteral("kestrovalen://JOIN?t=1"),           // host not as we write it
        QStringLiteral("kestrovalen:"),                     // no host
        QStringLiteral("kestrovalen://join?t=%zz"),         // broken escape
        QStringLiteral("javascript:alert(1)"),
    });
    EXPECT_EQ(request.files, QStringList({ file }));
    ASSERT_EQ(request.urls.size(), 1);
    EXPECT_EQ(request.urls[0].host(), QStringLiteral("pair"));

    // A message never holds more than the limits allow.
    QStringList many;
    for (int i = 0; i < 1000; ++i)
        many.append(QString(200, QLatin1Char('a')));
    // These are 1000 entries with 200000 characters in all. What does not fit must be left out as
    // whole entries from the end, so that decode() still accepts the message and returns the
    // beginning of the list.
    const QByteArray message = SingleInstance::encode(many);
    EXPECT_LE(message.size(), SingleInstance::maximumMessage);
    const std::optional<QStringList> back = SingleInstance::decode(message);
    ASSERT_TRUE(back);
    EXPECT_LE(back->size(), SingleInstance::maximumEntries);
    EXPECT_EQ(*back, many.mid(0, back->size()));
}

TEST(SingleInstanceFolder, OnlyAFolderNobodyElseMayEnter)
{
    const QByteArray runtimeBefore = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray cacheBefore = qgetenv("XDG_CACHE_HOME");
    QTemporaryDir root;
    // The mode is set by chmod after the folder is made, so the process umask cannot take bits
    // away from it.
    auto folder = [&](const QString& name, mode_t mode) {
        const QString path = root.filePath(name);
        QDir().mkpath(path);
        ::chmod(QFile::encodeName(path).constData(), mode);
        return path;
    };
    const QString privateRuntime = folder(QStringLiteral("run"), 0700);
    // Everyone may write here and the sticky bit is set, as is usual for /tmp.
    const QString sharedRuntime = folder(QStringLiteral("shared"), 01777);
    // Others may read this parent folder; that does no harm, because it is the subfolder inside it
    // that has to be private.
    const QString cache = folder(QStringLiteral("cache"), 0755);
    const QString own = cache + QStringLiteral("/kestrovalen");

    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(privateRuntime));
    EXPECT_EQ(SingleInstance::privateFolder(), privateRuntime);
    // A usable runtime folder must not leave a fallback folder behind as a side effect.
    EXPECT_FALSE(QFileInfo::exists(own));

    // A runtime folder others may enter, or none: a private one of our own.
    for (const QByteArray& runtime : { QFile::encodeName(sharedRuntime), QByteArray() }) {
        qputenv("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(SingleInstance::privateFolder(), own);
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(own).constData(), &info), 0);
        // The first round creates the folder and the second finds it there; both must end with
        // exactly 0700.
        EXPECT_EQ(info.st_mode & 0777, 0700u);
    }

    // Ours opened up, or a link in its place: no folder, and a start runs on
    // its own rather than listen or send where others may be.
    ::chmod(QFile::encodeName(own).constData(), 0755);
    // An existing folder with wider rights is refused, not quietly narrowed again.
    EXPECT_FALSE(SingleInstance::privateFolder());
    ::rmdir(QFile::encodeName(own).constData());
    // The link points to a folder that is itself private. A check that followed the link would
    // accept it, so the refusal has to come from looking at the link itself.
    ASSERT_EQ(::symlink(QFile::encodeName(privateRuntime).constData(), QFile::encodeName(own).constData()), 0);
    EXPECT_FALSE(SingleInstance::privateFolder());
    SingleInstance alone;
    EXPECT_TRUE(alone.socketPath().isEmpty());
    EXPECT_TRUE(alone.claim({ QStringLiteral("kestrovalen://join?s=https%3A%2F%2Fa.example&t=abc_1") }));
    EXPECT_FALSE(alone.isListening());

    qputenv("XDG_RUNTIME_DIR", runtimeBefore);
    qputenv("XDG_CACHE_HOME", cacheBefore);
}

// A forked child gives up root and listens on the path first, then counts what it receives. The
// parent plays the later start and must neither send its link there nor end as if the link had
// been delivered.
TEST(SingleInstanceSquatter, ASocketOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can play another user here";
    // A folder everyone may write to, and another user listening there first.
    QTemporaryDir folder;
    ASSERT_EQ(::chmod(QFile::encodeName(folder.path()).constData(), 0777), 0);
    const QString path = folder.filePath(QStringLiteral("kestrovalen.socket"));
    const QByteArray name = QFile::encodeName(path);
    // Carries two reports from the child: one byte saying whether it listens, then the number of
    // bytes it received.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t squatter = ::fork();
    ASSERT_GE(squatter, 0);
    if (squatter == 0) {
        // Only system calls from here: the child of a threaded process.
        ::close(report[0]);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        ::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The group is changed first, because after setuid() the process would no longer have the
        // right to do it. Binding and listening come after both, so the socket file and the
        // listener belong to the other user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || listener < 0
            || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 4) != 0) {
            const char failed = 'f';
            (void)::write(report[1], &failed, 1);
            ::_exit(1);
        }
        const char ready = 'r';
        (void)::write(report[1], &ready, 1);
        // Blocks until claim() connects, so the final count depends on the parent making a
        // connection at all.
        const int connection = ::accept(listener, nullptr, nullptr);
        long received = 0;
        char buffer[256];
        // Reading ends when the parent closes its side, so the count covers everything sent over
        // the connection.
        for (ssize_t n; connection >= 0 && (n = ::read(connection, buffer, sizeof buffer)) > 0;)
            received += n;
        (void)::write(report[1], &received, sizeof received);
        ::_exit(0);
    }
    ::close(report[1]);
    // The parent's copy of the write end is closed by now, so a child that dies early makes this
    // read return 0 instead of blocking for good.
    char ready = 0;
    ASSERT_EQ(::read(report[0], &ready, 1), 1);
    if (ready != 'r') {
        ::waitpid(squatter, nullptr, 0);
        GTEST_SKIP() << "the other user cannot reach the temporary folder";
    }

    SingleInstance second(path);
    // Not ours: nothing is handed over, and this start goes on by itself.
    EXPECT_TRUE(second.claim({ QStringLiteral("kestrovalen://join?s=https%3A%2F%2Fa.example&t=abc_123") }));
    // Starts at -1 so that a report that never came cannot pass for zero bytes. The read is only
    // an EXPECT, so the child is still waited for when it fails.
    long received = -1;
    EXPECT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
    EXPECT_EQ(received, 0);
    int status = 0;
    ::waitpid(squatter, &status, 0);
    ::close(report[0]);
}
