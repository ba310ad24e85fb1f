#pragma once

#include <QString>

namespace kestrovalen::ScanFolder {

// Makes a new folder "kestrovalen-scan-<UUID>" with mode 0700 under `root`
// (the system's temporary folder when empty). The folder must not exist
// before, so nobody can plant one or a link in its place. Empty on failure.
QString create(const QString& root);

// A real folder (not a link) of this user that nobody else may enter.
bool isPrivate(const QString& path);

} // namespace kestrovalen::ScanFolder
