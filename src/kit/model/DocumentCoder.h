#pragma once

#include "kit/model/Document.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

namespace kestrovalen {

// The one JSON coding of documents, shared by the state file, the sealed
// descriptions and archives: compact, keys in ascending order, dates as
// milliseconds since 1970, absent optionals left out, field values as
// one-key case objects ({"money":{"_0":123456}}).
namespace DocumentCoder {

[[nodiscard]] QByteArray encode(const Document& document);
// Throws DecodingError for anything that is not a whole document, and
// CryptoError(malformed) for a file key that is not 32 bytes.
[[nodiscard]] Document decode(QByteArrayView json);

[[nodiscard]] QByteArray encodeList(const QList<Document>& documents);
[[nodiscard]] QList<Document> decodeList(QByteArrayView json);

} // namespace DocumentCoder

} // namespace kestrovalen
