#pragma once

#include "kit/crypto/BackgroundSha256.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/model/Document.h"
#include "kit/storage/Archive.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace kestrovalen {

class AccountKeys;

namespace Archive {
class File;
}

// Verifies an archive record by record and hands back its items. Nothing it
// returns has failed a check; a damaged or short file ends in an ArchiveError
// at the first record that does not hold up. One owner at a time.
class ArchiveReader {
public:
    struct DocumentItem {
        Document document;
        QByteArray file;
    };
    struct LearnedItem {
        Archive::LearnedTable table;
    };
    using Item = std::variant<DocumentItem, LearnedItem>;

    // Opens the file, reads the header and unwraps the file key. Throws
    // ArchiveError (notAnArchive, damaged, newerFormat, wrongKey), the
    // document decoder's error or a file error.
    ArchiveReader(const QString& path, const AccountKeys& keys);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    const Archive::Header& header() const { return m_header; }

    // The next item; no value once the end record has been verified, and on
    // every later call. After a failure every later call fails the same way.
    [[nodiscard]] std::optional<Item> next();

    // With a sink, next() hands each document's file to it in pieces rather
    // than in DocumentItem::file, which stays empty: begin() gets the document
    // before the first piece, then piece() each piece. A piece stays as it is
    // until the call for the next piece, of this document or a later one, has
    // returned, so the sink may go on working on it meanwhile. The file is
    // checked against its hash only after the last piece, so a sink keeps
    // what it got from use until next() has returned it. When begin() returns
    // true, the sink hashes the file itself and checks it against the
    // document's content hash (ArchiveError damaged when it differs), and
    // the document comes back from next() unchecked: the sink may then hash
    // on a thread that also has the file's other work, rather than the
    // reader's.
    //
    // With lend and pieceIn as well, the reader asks the sink for a buffer
    // of at least the given size to open the next record of a file that it
    // does not hash itself into, sparing a copy of each piece. A piece opened
    // into a lent buffer goes to pieceIn with that buffer, which is the
    // sink's again; a null buffer from lend keeps the reader's own, and such
    // pieces go to piece(). A buffer lent for a record that fails a check is
    // wiped and dropped.
    struct FileSink {
        std::function<bool(const Document& document)> begin;
        std::function<void(QByteArrayView piece)> piece;
        std::function<QByteArray(qsizetype size)> lend;
        std::function<void(QByteArrayView piece, QByteArray buffer)> pieceIn;
    };
    void setFileSink(FileSink sink) { m_sink = std::move(sink); }

private:
    struct Record {
        Archive::Kind kind;
        QByteArrayView payload; // valid until the next record is read
    };
    // Opened into *lent when lent is given and the sink lends a buffer.
    [[nodiscard]] Record record(QByteArray* lent = nullptr);
    // The next record: one read ahead if any, else from the file.
    [[nodiscard]] Record nextRecord();
    void readAhead();
    [[nodiscard]] std::optional<Item> readItem();
    [[nodiscard]] DocumentItem readDocument(QByteArrayView payload);

    Archive::Header m_header;
    SymmetricKey m_key;
    QString m_hash;
    std::unique_ptr<Archive::File> m_handle;
    qint64 m_sequence = 0;
    qint64 m_documents = 0;
    bool m_ended = false;
    FileSink m_sink;
    // Reused for every record. A record is opened into m_plain[m_turn]; the
    // turn passes to the other buffer once a piece was handed over, which
    // the sink and m_digest may still be reading while the next is opened.
    QByteArray m_sealed; // a slice of a record
    static constexpr qsizetype sealedSlice = 256 << 10;
    std::array<QByteArray, 2> m_plain;
    int m_turn = 0;
    // A document's file hashed against its content hash while the sink
    // takes the same piece; after m_plain, which it may still be reading.
    BackgroundSha256 m_digest;
    // Read while a document's hash was still being taken: the next record
    // (its payload copied) and, after a document's record, the one after
    // it; then what reading them threw, raised when the reading gets there.
    QByteArray m_aheadPayload;
    std::vector<Record> m_ahead;
    std::exception_ptr m_aheadFailure;
    std::exception_ptr m_failure;
};

} // namespace kestrovalen
