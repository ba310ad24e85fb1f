#pragma once

#include <QString>

namespace kestrovalen::test {

// Writes a throw-away self-signed certificate for 127.0.0.1, valid for a
// day, on an EC key or an RSA one, with its key beside it as PEM files.
bool writeSelfSigned(const QString& certPath, const QString& keyPath, bool rsa = false);

} // namespace kestrovalen::test
