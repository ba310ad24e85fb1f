#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace kestrovalen::Hkdf {

// HKDF with SHA-256 (RFC 5869).
[[nodiscard]] QByteArray sha256(QByteArrayView keyMaterial, QByteArrayView salt, QByteArrayView info, qsizetype length);

} // namespace kestrovalen::Hkdf
