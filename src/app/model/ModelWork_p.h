#pragma once

// Work of the model's operations that runs off the GUI thread and is shared
// between them (import queue, employer inbox, exports). Not for views.

#include "app/model/AppServices.h"
#include "app/model/ModelTypes.h"
#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>

#include <optional>

namespace kestrovalen {

class Vault;

namespace modelwork {

// A PDF's page count (at least 1) and, when maxWidth > 0, previews of its
// pages at most maxWidth pixels wide, drawn by a reader when they are shown;
// `first` is the first page, packed as the reader sent it, when it drew it
// already (held while the previews' budget allows).
struct Preview {
    qint64 pageCount = 1;
    PagePreviews pages;
};
[[nodiscard]] Preview preview(
    const QByteArray& pdf, qint64 pageCount, int maxWidth, const ReaderLimits& limits, PackedImage first = {});

// Review sheets show pages this wide at most.
inline constexpr int previewWidth = 1400;

// A prepared document for the given file: form reading beats the classified
// kind; a payslip is read again with its employer's learned labels where
// there are any. Never fails. vault may be null (no learned labels then).
[[nodiscard]] ImportDraft makeDraft(const QByteArray& pdf, const QList<TextLine>& lines, const QString& name,
    const Vault* vault, const QDateTime& now, Preview preview);

// Where a draft whose file stood at `place` goes among those `waiting`: in
// the order their files were given, but never before the first, which the
// review sheet shows.
[[nodiscard]] qsizetype draftPosition(const QList<ImportDraft>& waiting, quint64 place);

// What a draft holds in memory: its PDF, its lines and text, its first page packed.
[[nodiscard]] qint64 heldBytes(const ImportDraft& draft);

// The payslip reading of a draft read as something else; see AppModel::reextract.
void reextract(ImportDraft& draft, const Vault* vault);

// A file the user gave to import, opened and checked before anything of it
// is read, so that what the file alone decides is told first. Opening
// throws RecognizerError for anything but a regular file (notAFile: a pipe
// never blocks the opening), a TypedError naming the file and maxBytes for a
// file over it, and FileError when it cannot be opened; readAll() throws
// FileError when it cannot be read, and the TypedError when it grew past
// maxBytes meanwhile.
class ImportFile {
public:
    ImportFile(const QString& path, qint64 maxBytes);
    ~ImportFile();
    ImportFile(const ImportFile&) = delete;
    ImportFile& operator=(const ImportFile&) = delete;

    // Its size when it was opened.
    [[nodiscard]] qint64 size() const { return m_size; }
    // The whole of it, once.
    [[nodiscard]] QByteArray readAll();

private:
    QString m_path;
    qint64 m_maxBytes;
    int m_fd = -1;
    qint64 m_size = 0;
};

// A file's name without its last extension ("Scan.final.pdf" → "Scan.final").
[[nodiscard]] QString baseName(const QString& fileName);

// A name that is safe as one path component: "/", NUL and control
// characters go, "", "." and ".." become fallback, at most 255 bytes of
// UTF-8 with the suffix. Never a path.
[[nodiscard]] QString safeComponent(const QString& name, const QString& fallback, const QString& suffix = {});

// True when path, resolved, lies inside folder (resolved).
[[nodiscard]] bool staysInside(const QString& folder, const QString& path);

} // namespace modelwork
} // namespace kestrovalen
