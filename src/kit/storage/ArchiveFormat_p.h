#pragma once

// The framing shared by the archive writer and reader.

#include "kit/core/JsonCoding_p.h"
#include "kit/storage/Archive.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <optional>

namespace kestrovalen::Archive {

// An open file descriptor, closed when it goes away; failures are thrown as
// FileError naming the path.
class File {
public:
    // Opens an existing file for reading.
    [[nodiscard]] static File openForReading(const QString& path);
    // Creates a new file, owner read and write only; never reuses an existing one.
    [[nodiscard]] static File createPrivate(const QString& path);

    File(File&& other) noexcept;
    File& operator=(File&&) = delete;
    ~File();

    // Reads until count bytes or the end of the file; gives what was read.
    [[nodiscard]] qsizetype read(char* data, qsizetype count);
    // Writes the parts in order, as one write where the system allows.
    void write(QByteArrayView first, QByteArrayView second = {});
    void sync();
    void close();
    // Takes a lock on the file that lasts while it is open, so that nothing
    // takes it for a leftover; false when another holds one (a file system
    // without locks gives true).
    [[nodiscard]] bool tryLock();
    // Whether the file's path still names this open file.
    [[nodiscard]] bool isAtItsPath() const;
    [[nodiscard]] qint64 size() const;

private:
    File(int fd, QString path);
    [[noreturn]] void fail(int error) const;

    int m_fd = -1;
    QString m_path;
};

struct HeaderRead {
    Header header;
    QString hash; // hex SHA-256 of the header bytes as stored
};

[[nodiscard]] HeaderRead readHeader(File& file);
// No value when the file ends before four bytes.
[[nodiscard]] std::optional<quint32> readLength(File& file);
[[nodiscard]] std::array<char, 4> lengthBytes(quint32 length);

[[nodiscard]] QString keyContext(const QUuid& archiveID);
[[nodiscard]] QString context(const Header& header, const QString& hash, qint64 sequence);

[[nodiscard]] QByteArray encodeHeader(const Header& header);
[[nodiscard]] QByteArray encodeDocumentRecord(const Document& document, qint64 chunks);
[[nodiscard]] DocumentRecord decodeDocumentRecord(QByteArrayView json);
[[nodiscard]] QByteArray encodeLearned(const LearnedTable& table);
[[nodiscard]] LearnedTable decodeLearned(QByteArrayView json);
// The learned-labels table (employer, field, labels) as the archive and the
// vault's state file both store it.
[[nodiscard]] JsonCoding::Json learnedJson(const LearnedTable& table);
[[nodiscard]] LearnedTable learnedTable(const JsonCoding::Json& json, const JsonCoding::Path& path);
[[nodiscard]] QByteArray encodeEnd(const EndRecord& end);
[[nodiscard]] EndRecord decodeEnd(QByteArrayView json);

} // namespace kestrovalen::Archive
