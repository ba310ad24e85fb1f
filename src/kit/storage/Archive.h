#pragma once

#include "kit/model/Document.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <map>

namespace kestrovalen::Archive {

// An archive file: magic, a 4-byte big-endian header length, the header JSON,
// then sealed records up to and including the end record.
inline constexpr char magic[] = "KESTARC1";
inline constexpr qsizetype magicSize = 8;
inline constexpr char fileExtension[] = "kestrovalen";
inline constexpr qint64 currentFormat = 1;

// What a reader accepts for one length field, checked before allocating.
inline constexpr quint32 maxHeaderLength = 1'048'575;
inline constexpr quint32 maxRecordLength = 33'554'432;
// Document files travel in pieces of this size; only the last may be shorter.
inline constexpr qsizetype chunkSize = 4'194'304;

// The unsealed header. It is not authenticated until the records open, so it
// serves only to tell whose recovery key the archive needs.
struct Header {
    QUuid archiveID;
    QUuid accountID;
    QDateTime createdAt;
    qint64 documentCount = 0;
    QString wrappedKey;
    qint64 format = currentFormat;

    friend bool operator==(const Header&, const Header&) = default;
};

// The first plaintext byte of a record.
enum class Kind : quint8 { document = 1, chunk = 2, learned = 3, end = 4 };

// A document record; exactly `chunks` chunk records follow it.
struct DocumentRecord {
    Document document;
    qint64 chunks = 0;
};

struct EndRecord {
    qint64 records = 0; // records before the end record: its own sequence number
    qint64 documents = 0;
};

// Employer key → payslip field → labels, most important first.
using LearnedTable = std::map<QString, std::map<QString, QStringList>>;

// Reads magic and header without any key. Throws ArchiveError (notAnArchive,
// damaged, newerFormat), the document decoder's error or a file error.
[[nodiscard]] Header header(const QString& path);

} // namespace kestrovalen::Archive
