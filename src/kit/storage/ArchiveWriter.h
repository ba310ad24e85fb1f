#pragma once

#include "kit/core/WorkerThread.h"
#include "kit/crypto/SecretBytes.h"
#include "kit/storage/Archive.h"

#include <QByteArrayView>
#include <QString>

#include <exception>
#include <functional>
#include <memory>

namespace kestrovalen {

class AccountKeys;
struct Document;

namespace Archive {
class File;
}

// Streams one archive into a hidden private file beside the destination and
// moves it there on finish(). Dropped before a successful finish() it removes
// its file and leaves the destination untouched. Records are sealed and
// written on a thread of its own while the caller reads the next file; a
// failure there shows at a later call. One owner at a time.
class ArchiveWriter {
public:
    // Throws a file error when the temporary file cannot be created or written.
    ArchiveWriter(const QString& destination, const AccountKeys& keys, qint64 documentCount);
    ~ArchiveWriter();
    ArchiveWriter(const ArchiveWriter&) = delete;
    ArchiveWriter& operator=(const ArchiveWriter&) = delete;

    const Archive::Header& header() const { return m_header; }
    // The hidden file that becomes the archive.
    const QString& temporaryPath() const { return m_temp; }

    // The file goes in pieces of Archive::chunkSize after the document's
    // record; a document without content hash is written with that of file.
    void add(const Document& document, QByteArrayView file);
    // The same for a file that arrives in pieces of any size: the document
    // must carry its content hash, and the pieces must add up to fileSize.
    // A piece stays in use until the next addPiece() returns, so the caller
    // fills another buffer meanwhile.
    void beginDocument(const Document& document, qint64 fileSize);
    void addPiece(QByteArrayView piece);
    void endDocument();
    void addLearned(const Archive::LearnedTable& table);
    // Writes the end record, flushes, and replaces the destination. With
    // check, the finished hidden file goes to it first, by its path; what it
    // throws fails the export and leaves the destination as it was.
    void finish(const std::function<void(const QString& path)>& check = {});

    struct detail {
        // Runs when the hidden file has just been made, before it is locked:
        // lets a test start another export into the folder there.
        static std::function<void(const QString& path)> afterCreating;
    };

private:
    // Queues the record: a view's bytes stay in use until it is written.
    void record(Archive::Kind kind, QByteArrayView payload);
    void record(Archive::Kind kind, QByteArray payload);
    void writeRecord(Archive::Kind kind, qint64 sequence, QByteArrayView payload);
    // Runs a step; after a failure every later step fails the same way, so a
    // half-written record never ends up in a finished archive.
    template <typename Step>
    void guarded(Step&& step);

    Archive::Header m_header;
    SymmetricKey m_key;
    QString m_hash;
    std::unique_ptr<Archive::File> m_handle;
    QString m_temp;
    QString m_destination;
    qint64 m_sequence = 0;
    qint64 m_documents = 0;
    QByteArray m_record; // reused for every record, by m_writer
    WorkerThread::Ticket m_lastRecord = 0;
    WorkerThread::Ticket m_lastPiece = 0; // the last record made of a caller's piece
    QByteArray m_chunk; // a streamed document's chunk being filled
    qint64 m_pieceBytesLeft = -1; // of a streamed document; -1 between documents
    bool m_finished = false;
    std::exception_ptr m_failure;
    // Goes first, once its records are written.
    WorkerThread m_writer;
};

} // namespace kestrovalen
