/*
 * Creates the folder for scanned pages and tests whether a path is such a folder, both directly
 * through POSIX calls because the exact mode and owner matter.
 */
#include "app/scan/ScanFolder.h"

#include "app/scan/ScannerLog.h"

#include <QDir>
#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace kestrovalen::ScanFolder {

QString create(const QString& root)
{
    const QString parent = root.isEmpty() ? QDir::tempPath() : root;
    QDir().mkpath(parent);
    const QString path = parent + QStringLiteral("/kestrovalen-scan-")
                         + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QByteArray native = QFile::encodeName(path);
    // mkdir fails on anything already at the path, a link included, where mkpath would accept an
    // existing folder.
    if (::mkdir(native.constData(), 0700) != 0) {
        qCCritical(scannerLog, "cannot create the scan folder: %s", std::strerror(errno));
        return {};
    }
    // The umask may have taken bits that the owner needs.
    if (::chmod(native.constData(), 0700) != 0) {
        ::rmdir(native.constData());
        return {};
    }
    return path;
}

bool isPrivate(const QString& path)
{
    struct stat info {};
    // lstat describes a link itself, not its target, so a link fails the S_ISDIR test.
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    // 077 covers the group and other bits: 0700 leaves 0, 0750 leaves 050 and is refused.
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

} // namespace kestrovalen::ScanFolder
