/*
 * Turns files given to import into drafts for review, and makes names and paths fit for writing
 * files. ImportFile checks and reads a file; makeDraft() then builds the draft from its bytes and
 * the lines read from it, choosing between a form, a payslip and any other document. heldBytes()
 * estimates what that draft costs in memory, and draftPosition() finds its place in the queue. The
 * functions share no state: what they need comes in as arguments, the vault with its learned
 * labels among them.
 */
#include "app/model/ModelWork_p.h"

#include "kit/core/TypedError.h"
#include "kit/extraction/FormReader.h"
#include "kit/extraction/RecognizerError.h"
#include "kit/extraction/PayslipExtractor.h"
#include "kit/extraction/Period.h"
#include "kit/model/Classifier.h"
#include "kit/storage/FileError.h"
#include "kit/storage/Vault.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QScopeGuard>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovalen::modelwork {

namespace {

// Without a vault the answer is empty, which payslipReading() takes as nothing learned.
PayslipExtractor::Learned learnedFor(const Vault* vault, const std::optional<QString>& employer)
{
    PayslipExtractor::Learned learned;
    if (!vault)
        return learned;
    for (const auto& [field, labels] : vault->learned(employer))
        learned.insert(field, labels);
    return learned;
}

// The payslip reading of `lines` with the labels learned for its employer,
// which a first reading without them names (`issuer` where it is known). A
// reading with nothing learned is the first one itself: read once.
PayslipExtractor::Result payslipReading(
    const QList<TextLine>& lines, const Vault* vault, const std::optional<QString>& issuer = std::nullopt)
{
    // Runs even where the issuer is known, because this reading is the answer when no labels were
    // learned.
    PayslipExtractor::Result first = PayslipExtractor().extract(lines);
    const PayslipExtractor::Learned learned = learnedFor(vault, issuer ? issuer : first.employer);
    if (learned.isEmpty())
        return first;
    return PayslipExtractor(learned).extract(lines);
}

} // namespace

Preview preview(const QByteArray& pdf, qint64 pageCount, int maxWidth, const ReaderLimits& limits, PackedImage first)
{
    Preview result;
    result.pageCount = pageCount;
    result.pages = PagePreviews(pdf, pageCount, maxWidth, limits, std::move(first));
    return result;
}

// Skips past drafts with the same or an earlier place, so equal places keep their order of
// arrival. With places 5, 2, 7 waiting, place 3 goes to index 2, and place 1 to index 1, still
// behind the 5. This relies on the drafts after the first being sorted by place.
qsizetype draftPosition(const QList<ImportDraft>& waiting, quint64 place)
{
    if (waiting.isEmpty())
        return 0;
    qsizetype at = 1;
    while (at < waiting.size() && waiting.at(at).place <= place)
        ++at;
    return at;
}

qint64 heldBytes(const ImportDraft& draft)
{
    // Each line is an object of its own, its text a block of its own.
    constexpr qint64 kBlock = 48;
    // Text is counted at two bytes per UTF-16 unit. A line of 20 characters adds sizeof(TextLine)
    // here and 40 + 48 bytes in the loop; an empty one has no block of its own.
    qint64 bytes = draft.pdf.size() + draft.document.text.size() * 2 + draft.lines.size() * qint64(sizeof(TextLine));
    for (const TextLine& line : draft.lines)
        bytes += line.text.isEmpty() ? 0 : line.text.size() * 2 + kBlock;
    return bytes + draft.pages.packedFirstBytes();
}

// The classified kind and the file's name are set first as defaults, which the branches below
// replace where they know better.
ImportDraft makeDraft(const QByteArray& pdf, const QList<TextLine>& lines, const QString& name, const Vault* vault,
    const QDateTime& now, Preview preview)
{
    Document document;
    document.id = QUuid::createUuid();
    document.text = joinedText(lines);
    document.kind = Classifier::kind(document.text);
    document.title = name;
    document.pageCount = preview.pageCount;
    document.fileType = QStringLiteral("application/pdf");
    document.fileSize = pdf.size();
    document.createdAt = now;
    document.modifiedAt = now;

    std::optional<PayslipExtractor::Result> extraction;
    if (const std::optional<FormReading> form = FormReader::read(lines)) {
        document.kind = form->form.kind();
        document.fields = form->fields;
        // The form's own date goes first; the period found in the lines stands in where it has
        // none.
        document.date = form->date ? form->date : Period::find(lines);
        document.issuer = form->issuer;
        document.title = form->title;
    } else if (document.kind != DocumentKind::payslip) {
        document.date = Period::find(lines);
    } else {
        PayslipExtractor::Result result = payslipReading(lines, vault);
        document.fields = result.fields();
        document.date = result.period;
        document.issuer = result.employer;
        // Without a period the title stays the file's name.
        if (result.period)
            document.title = QStringLiteral("Lohnabrechnung ") + Classifier::monthTitle(*result.period);
        // Moved last, as the fields, date and issuer above are still taken from it. The other
        // branches leave the extraction empty.
        extraction = std::move(result);
    }

    // The notice, memory share and place keep their defaults here; they are for the caller to fill
    // in.
    ImportDraft draft;
    draft.pdf = pdf;
    draft.lines = lines;
    draft.document = std::move(document);
    draft.extraction = std::move(extraction);
    draft.pages = std::move(preview.pages);
    return draft;
}

// The fields are replaced, but a date or issuer the draft already has stays, and the issuer also
// decides whose learned labels are used. Kind and title are left as they are.
void reextract(ImportDraft& draft, const Vault* vault)
{
    PayslipExtractor::Result result = payslipReading(draft.lines, vault, draft.document.issuer);
    draft.document.fields = result.fields();
    if (!draft.document.date)
        draft.document.date = result.period;
    if (!draft.document.issuer)
        draft.document.issuer = result.employer;
    draft.extraction = std::move(result);
}

namespace {

// A file past the largest one may import, named with that limit.
[[noreturn]] void refuseTooLarge(const QString& path, qint64 maxBytes)
{
    // Both texts go in with one arg() call, so a "%2" in a file's name is not taken for a
    // placeholder. The shift cuts to whole units of 1024 × 1024 bytes: 52428800 gives 50.
    throw TypedError(QStringLiteral("„%1“ ist zu groß (höchstens %2 MB).")
                         .arg(QFileInfo(path).fileName(), QLocale(QLocale::German).toString(maxBytes >> 20)));
}

} // namespace

ImportFile::ImportFile(const QString& path, qint64 maxBytes)
    : m_path(path)
    , m_maxBytes(maxBytes)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    // Looked at before it is opened: opening a device can do things.
    if (::stat(name.constData(), &info) != 0)
        throw FileError(path, errno);
    if (!S_ISREG(info.st_mode))
        throw RecognizerError(RecognizerError::Case::notAFile);
    if (info.st_size > maxBytes)
        refuseTooLarge(path, maxBytes);
    // Something else may stand under the name by now: without O_NONBLOCK a
    // pipe would hold the open until a writer comes.
    m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (m_fd < 0)
        throw FileError(path, errno);
    // The destructor does not run when a constructor throws, so until the checks are through this
    // guard closes the file. The exception takes errno before the guard's close could change it.
    auto closing = qScopeGuard([this] { ::close(m_fd); });
    // The checks are repeated on the open file itself, since the name may have led to another one
    // after the first look.
    if (::fstat(m_fd, &info) != 0)
        throw FileError(path, errno);
    if (!S_ISREG(info.st_mode))
        throw RecognizerError(RecognizerError::Case::notAFile);
    if (info.st_size > maxBytes)
        refuseTooLarge(path, maxBytes);
    closing.dismiss();
    m_size = info.st_size;
}

ImportFile::~ImportFile()
{
    ::close(m_fd);
}

// Reads on from the descriptor's position and never rewinds, so the content is there for one call.
// A file of size 0 at opening goes straight to the second loop.
QByteArray ImportFile::readAll()
{
    QByteArray data(qsizetype(m_size), Qt::Uninitialized);
    qsizetype filled = 0;
    auto readSome = [&](char* into, size_t room) -> qsizetype {
        for (;;) {
            const ssize_t got = ::read(m_fd, into, room);
            if (got >= 0)
                return got;
            // A read interrupted by a signal has failed at nothing and is tried again.
            if (errno != EINTR)
                throw FileError(m_path, errno);
        }
    };
    while (filled < data.size()) {
        const qsizetype got = readSome(data.data() + filled, size_t(data.size() - filled));
        // The file became shorter since it was opened: the unfilled rest of the array is
        // uninitialized and must be cut off.
        if (got == 0) {
            data.truncate(filled);
            return data;
        }
        filled += got;
    }
    // A file that grew since it was looked at is read on, up to the limit.
    char more[1 << 16];
    while (const qsizetype got = readSome(more, sizeof more)) {
        // Checked before appending, so the data never grows past the limit.
        if (data.size() + got > m_maxBytes)
            refuseTooLarge(m_path, m_maxBytes);
        data.append(more, got);
    }
    return data;
}

QString baseName(const QString& fileName)
{
    // A leading dot starts a hidden name, not an extension.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    // ".profile" has its dot at 0 and a name without one gives -1; both stay whole.
    return dot > 0 ? fileName.left(dot) : fileName;
}

QString safeComponent(const QString& name, const QString& fallback, const QString& suffix)
{
    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : name) {
        if (c == QLatin1Char('/'))
            cleaned += QLatin1Char('-');
        else if (c.unicode() == 0 || c.category() == QChar::Other_Control)
            continue;
        else
            cleaned += c;
    }
    cleaned = cleaned.trimmed();
    // Tested after the cleaning, which can itself leave nothing or a bare dot. The fallback is put
    // in as given, without the replacements above.
    if (cleaned.isEmpty() || cleaned == QLatin1String(".") || cleaned == QLatin1String(".."))
        cleaned = fallback;
    const qsizetype suffixBytes = suffix.toUtf8().size();
    // Cuts whole characters from the end, both halves of a surrogate pair together, and leaves the
    // suffix alone. With ".pdf", 130 times "ä" (two bytes each) shrinks to 125: 250 + 4 bytes fit,
    // 252 + 4 do not.
    while (!cleaned.isEmpty() && cleaned.toUtf8().size() + suffixBytes > 255)
        cleaned.chop(cleaned.size() >= 2 && cleaned.at(cleaned.size() - 1).isLowSurrogate() ? 2 : 1);
    return cleaned + suffix;
}

bool staysInside(const QString& folder, const QString& path)
{
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (root.isEmpty())
        return false;
    // The path may not exist yet: resolve its deepest existing folder.
    QFileInfo info(path);
    QString tail;
    // Collects the missing names on the way up: with just /a there, /a/x/y.pdf gives the tail
    // "/x/y.pdf", put back behind the resolved /a.
    while (!info.exists()) {
        tail = QLatin1Char('/') + info.fileName() + tail;
        const QString parent = info.path();
        // No parent is left to try.
        if (parent == info.filePath())
            return false;
        info = QFileInfo(parent);
    }
    const QString resolved = info.canonicalFilePath() + tail;
    // The tail may hold ".." parts: /a/x/../../b becomes /b and is outside /a.
    const QString clean = QDir::cleanPath(resolved);
    // The slash keeps a sibling such as /a/docs from passing as inside /a/doc.
    return clean == root || clean.startsWith(root + QLatin1Char('/'));
}

} // namespace kestrovalen::modelwork

namespace kestrovalen {

// The times per file and page hold for reading an import; forDrawing() replaces both when pages
// are drawn.
ReaderLimits readerLimits(const AppServices::ImportLimits& limits)
{
    ReaderLimits reader;
    reader.program = limits.readerProgram;
    reader.memoryBytes = limits.readerMemoryBytes;
    reader.processorTime = limits.readerProcessorTime;
    reader.perFile = limits.timePerFile;
    reader.perPage = limits.timePerPage;
    reader.maxFileBytes = limits.maxFileBytes;
    reader.clock = limits.clock;
    return reader;
}

} // namespace kestrovalen
