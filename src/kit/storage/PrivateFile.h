#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <initializer_list>
#include <memory>
#include <optional>

namespace kestrovalen {

// Files that only the user may read, written so that a crash at any moment
// leaves either the old or the new content whole. Failures throw FileError.
namespace PrivateFile {

// Whether a call makes the names in the folder durable itself; callers that
// write many files sync the folder once with syncFolder() instead.
enum class Folder { sync, leave };

// Writes to a new 0600 file beside the target (private from its first byte),
// syncs it, renames it over the target and syncs the folder. A failure
// leaves the target as it was, except one of the folder's sync, which comes
// after the rename.
void write(const QString& path, QByteArrayView data, Folder folder = Folder::sync);
// The same with the content given as pieces written one after another.
void write(const QString& path, std::initializer_list<QByteArrayView> pieces, Folder folder = Folder::sync);
// What the name of write()'s new file adds to the target's; such a file is
// left behind only when a crash or a failing disk cuts the write short.
[[nodiscard]] QString temporaryInfix();
// The whole file, or nothing when it does not exist; other failures throw.
[[nodiscard]] std::optional<QByteArray> read(const QString& path);
// Reads from a descriptor until `size` bytes or the end, across
// interruptions: the bytes read, or -1 with errno set.
[[nodiscard]] qsizetype readFully(int fd, char* out, qsizetype size);
// A file read front to back in pieces, for files that should not lie whole in memory.
class Reader {
public:
    // Nothing when the file does not exist; other failures throw.
    [[nodiscard]] static std::unique_ptr<Reader> open(const QString& path);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Fills out as far as the file goes: fewer bytes than asked only at its end.
    [[nodiscard]] qsizetype read(char* out, qsizetype size);

private:
    Reader(int fd, QString path);
    int m_fd;
    QString m_path;
};
// Creates the folder and every missing one above it, each with 0700;
// folders that exist keep their permissions.
void makeFolder(const QString& path);
// Renames a file over another in one step and syncs the folder.
void move(const QString& from, const QString& to, Folder folder = Folder::sync);
// Sets 0600 on an existing file.
void restrict(const QString& path);
// Removes a file; a missing file is no failure.
void remove(const QString& path);
// Removes a folder with everything in it; a missing folder is no failure.
void removeFolder(const QString& path);
// Makes the names in a folder durable (after a rename or a new file).
void syncFolder(const QString& folder);

} // namespace PrivateFile

} // namespace kestrovalen
