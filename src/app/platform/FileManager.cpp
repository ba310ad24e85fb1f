/*
 * Asks the desktop's file manager over the session bus to select a file, and opens the containing
 * folder instead when the bus is not connected or the call fails.
 */
#include "app/platform/FileManager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace kestrovalen {

namespace {

void openFolder(const QString& path)
{
    // Only ever a file: URL, built from a path: nothing here is handed to
    // another scheme's handler.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(path).absolutePath());
    if (folder.isLocalFile())
        QDesktopServices::openUrl(folder);
}

} // namespace

void revealInFileManager(const QString& path)
{
    if (path.isEmpty())
        return;
    // The file manager runs in another process with its own working directory, so a relative path
    // would mean nothing to it.
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder(absolute);
        return;
    }
    QDBusMessage show = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    show << QStringList { QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded) } << QString();
    // Owned by the application because the watcher must outlive this function; it deletes itself
    // after the answer.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(show), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [absolute](QDBusPendingCallWatcher* call) {
        if (call->isError())
            openFolder(absolute);
        call->deleteLater();
    });
}

} // namespace kestrovalen
