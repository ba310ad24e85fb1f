// The reveal against a file manager played on the test's private session
// bus, and the fallback when none answers.
#include "app/platform/FileManager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

using namespace kestrovalen;

namespace {

// Q_CLASSINFO makes QtDBus export the slots under this interface name instead of one derived from
// the class. The unused second parameter of ShowItems belongs to the signature: without it a call
// carrying two arguments would find no matching slot.
class FakeFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList shown;

Q_SIGNALS:
    void called();

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString&)
    {
        shown = uris;
        Q_EMIT called();
    }
};

// Takes the place of the desktop's handler for file URLs. QDesktopServices calls open() by its
// name, so it has to stay a slot with this signature.
class UrlCatcher final : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;

Q_SIGNALS:
    void caught();

public Q_SLOTS:
    void open(const QUrl& url)
    {
        opened << url;
        Q_EMIT caught();
    }
};

TEST(FileManager, ShowsTheFileThroughTheBus)
{
    QTemporaryDir dir;
    // The space, the umlaut and the # all need escaping in a URI. A bare # would begin a fragment
    // and cut the path off before "1.pdf", hence the check for %23 below.
    const QString path = dir.filePath(QStringLiteral("Lohn März #1.pdf"));
    FakeFileManager manager;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QDBusConnection bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                   QDBusConnection::ExportAllSlots));
    // The name is claimed after the object is registered, so a caller that finds the name finds
    // the object too.
    ASSERT_TRUE(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    QEventLoop loop;
    // Either outcome ends the loop, so a wrong turn to the fallback fails the checks below instead
    // of leaving the test waiting.
    QObject::connect(&manager, &FakeFileManager::called, &loop, &QEventLoop::quit);
    QObject::connect(&catcher, &UrlCatcher::caught, &loop, &QEventLoop::quit);
    revealInFileManager(path);
    // A call into this very process may be answered before the loop runs.
    if (manager.shown.isEmpty() && catcher.opened.isEmpty())
        loop.exec();
    // Gives queued events a turn, so that a fallback running in addition to the bus call reaches
    // the catcher before it is checked.
    QCoreApplication::processEvents();
    ASSERT_EQ(manager.shown.size(), 1);
    EXPECT_EQ(QUrl(manager.shown.first()), QUrl::fromLocalFile(path));
    EXPECT_TRUE(manager.shown.first().startsWith(QStringLiteral("file:///")));
    EXPECT_TRUE(manager.shown.first().contains(QStringLiteral("%23"))) << manager.shown.first().toStdString();

    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    EXPECT_TRUE(catcher.opened.isEmpty());
}

TEST(FileManager, OpensTheFolderWhenNoFileManagerAnswers)
{
    QTemporaryDir dir;
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QEventLoop loop;
    QObject::connect(&catcher, &UrlCatcher::caught, &loop, &QEventLoop::quit);
    // Needs a session bus on which nobody owns the file manager's name. The file itself is never
    // created: the fallback opens the folder that would contain it.
    revealInFileManager(dir.filePath(QStringLiteral("Vertrag.pdf")));
    if (catcher.opened.isEmpty())
        loop.exec();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.first(), QUrl::fromLocalFile(dir.path()));
}

} // namespace

#include "FileManagerTest.moc"
