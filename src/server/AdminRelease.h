#pragma once

#include "server/ServerOptions.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdio>

namespace kestrovalen::server::AdminRelease {

// The text a release signature covers; the application builds the same.
[[nodiscard]] QByteArray signedText(const QString& platform, const QString& version, const QString& sha256, qint64 size);

// "sign-release --releases DIR --key KEY.pem --version V [--url URL] FILE":
// puts FILE into the release folder (unless it lies there already), signs it
// with the Ed25519 private key (PKCS#8 PEM) and writes the feed "linux.json"
// beside it. Prints the public key to configure in the application.
// Bad arguments throw std::invalid_argument.
void signRelease(const ServerOptions& options, const QMap<QString, QString>& values, const QStringList& positional,
                 std::FILE* out);

} // namespace kestrovalen::server::AdminRelease
