#include "app/platform/SingleInstance.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace kestrovalen;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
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
        QLocalSocket socket;
        socket.connectToServer(socketPath());
        ASSERT_TRUE(socket.waitForConnected(10000));
        socket.write(bytes);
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
    EXPECT_EQ(info.st_mode & 077, 0u);

    QSignalSpy files(&first, &SingleInstance::filesOpened);
    QSignalSpy urls(&first, &SingleInstance::urlOpened);

    SingleInstance second(socketPath());
    const QString relative = QDir(QDir::currentPath()).relativeFilePath(pdf);
    EXPECT_FALSE(second.claim({ QStringLiteral("--verbose"), relative, join,
                                QUrl::fromLocalFile(pdf).toString(), folder.filePath(QStringLiteral("missing.pdf")),
                                folder.path(), QStringLiteral("https://evil.example/x"),
                                QStringLiteral("KESTROVALEN://join?t=1") }));
    EXPECT_FALSE(second.isListening());

    QTRY_COMPARE_WITH_TIMEOUT(urls.count(), 1, 60000);
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files.at(0).at(0).toStringList(), QStringList({ pdf, pdf }));
    EXPECT_EQ(urls.at(0).at(0).toUrl(), QUrl(join));
}

TEST_F(SingleInstanceTest, ForeignOrMalformedMessagesAreDropped)
{
    SingleInstance first(socketPath());
    ASSERT_TRUE(first.claim({}));
    QSignalSpy files(&first, &SingleInstance::filesOpened);
    QSignalSpy urls(&first, &SingleInstance::urlOpened);

    const QByteArray good = SingleInstance::encode({ pdf });
    QByteArray wrongMagic = good;
    wrongMagic[0] = 'X';
    QByteArray overlong = good;
    overlong[7] = char(overlong[7] + 1); // announces one byte more than comes
    QByteArray countTooHigh = good;
    countTooHigh[11] = 2;
    QByteArray huge("KVO1");
    huge.append("\x7f\xff\xff\xff", 4);
    huge.append(QByteArray(1024, 'x'));
    QByteArray notUtf8 = SingleInstance::encode({ QStringLiteral("abc") });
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
    const QByteArray message = SingleInstance::encode(many);
    EXPECT_LE(message.size(), SingleInstance::maximumMessage);
    const std::optional<QStringList> back = SingleInstance::decode(message);
    ASSERT_TRUE(back);
    EXPECT_LE(back->size(), SingleInstance::maximumEntries);
    EXPECT_EQ(*back, many.mid(0, back->size()));
}
