/*
 * Turns chosen documents into one share link and holds the ordering and text helpers the sheet
 * shows around it. create packs its arguments into a shared Run; loadNext fills run->contents one
 * file at a time, calling itself from each continuation until the list is complete; upload then
 * stamps and seals on a worker thread and hands the bundle to the model. The Run's one promise
 * ends either with the link or with the first exception, after which no further step starts.
 */
#include "app/share/ShareComposer.h"

#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "kit/crypto/SecretBytes.h"

#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <memory>

namespace kestrovalen::ShareComposer {

namespace {

// The date that candidates sorts by. lastPayslips does without this fallback to createdAt, so an
// undated payslip does not rank by its creation time there.
QDateTime sortDate(const Document& document)
{
    return document.date ? *document.date : document.createdAt;
}

QString extension(const QString& type)
{
    if (type == QLatin1String("application/pdf"))
        return QStringLiteral("pdf");
    if (type == QLatin1String("image/jpeg"))
        return QStringLiteral("jpg");
    return QStringLiteral("bin");
}

// Files are loaded strictly one after another; the last one ends the chain.
struct Run {
    AppModel* model;
    QList<Document> documents;
    QList<QByteArray> contents;
    QString purpose;
    bool stamp;
    qint64 days;
    qint64 views;
    QPromise<QString> promise;
};

// Has to be the run's last act: finish tells whoever waits on the future that no result will
// follow.
void fail(const std::shared_ptr<Run>& run, std::exception_ptr error)
{
    run->promise.setException(error);
    run->promise.finish();
}

void upload(const std::shared_ptr<Run>& run)
{
    // The worker gets copies of what it needs and not the Run, so it touches neither the model nor
    // the promise. The reader limits are read in the capture list, which is evaluated here on the
    // calling thread before the task starts.
    const QFuture<Share::Sealed> sealing = QtConcurrent::run([documents = run->documents, contents = run->contents,
                                                                purpose = run->purpose, stamp = run->stamp,
                                                                limits = readerLimits(run->model->services().imports)]() {
        const std::vector<Share::File> bundle = files(documents, contents, purpose, stamp, limits);
        const std::optional<QString> note = purpose.isEmpty() ? std::nullopt : std::optional<QString>(purpose);
        return Share::seal(bundle, note, SymmetricKey::random());
    });
    continueLater(sealing, run->model, [run](QFuture<Share::Sealed> sealed) {
        Share::Sealed bundle;
        try {
            // result() rethrows whatever the worker threw, a ReaderError from stamping included,
            // so it has to stand inside the try.
            bundle = sealed.result();
        } catch (...) {
            fail(run, std::current_exception());
            return;
        }
        run->contents.clear();
        continueLater(run->model->createShare(bundle, run->days, run->views), run->model, [run](QFuture<QString> link) {
            try {
                run->promise.addResult(link.result());
                run->promise.finish();
            } catch (...) {
                fail(run, std::current_exception());
            }
        });
    });
}

void loadNext(const std::shared_ptr<Run>& run)
{
    // The number of files loaded so far is the index of the next one, which keeps contents[i]
    // paired with documents[i]. With two documents, sizes 0 and 1 load a file and size 2 starts
    // the upload; an empty list goes to upload at once.
    const qsizetype next = run->contents.size();
    if (next == run->documents.size()) {
        upload(run);
        return;
    }
    continueLater(run->model->file(run->documents.at(next)), run->model, [run](QFuture<QByteArray> loaded) {
        try {
            run->contents << loaded.result();
        } catch (...) {
            fail(run, std::current_exception());
            return;
        }
        loadNext(run);
    });
}

} // namespace

QList<Document> candidates(const QList<Document>& documents, const QSet<QUuid>& selected)
{
    QList<Document> list = documents;
    std::stable_sort(list.begin(), list.end(), [&selected](const Document& a, const Document& b) {
        const bool aSelected = selected.contains(a.id);
        const bool bSelected = selected.contains(b.id);
        if (aSelected != bSelected)
            return aSelected;
        return sortDate(a) > sortDate(b);
    });
    return list;
}

QSet<QUuid> lastPayslips(const QList<Document>& documents)
{
    QList<Document> payslips;
    for (const Document& document : documents) {
        if (document.kind == DocumentKind::payslip)
            payslips << document;
    }
    // A dated payslip goes before an undated one. Two undated ones compare false both ways and so
    // count as equal, and the dates are dereferenced only when both exist.
    std::stable_sort(payslips.begin(), payslips.end(), [](const Document& a, const Document& b) {
        if (!a.date || !b.date)
            return a.date.has_value() && !b.date.has_value();
        return *a.date > *b.date;
    });
    QSet<QUuid> ids;
    for (qsizetype i = 0; i < std::min<qsizetype>(3, payslips.size()); ++i)
        ids.insert(payslips.at(i).id);
    return ids;
}

std::optional<QString> presetText(const QList<Document>& documents)
{
    const qsizetype payslips = std::count_if(documents.cbegin(), documents.cend(),
        [](const Document& document) { return document.kind == DocumentKind::payslip; });
    if (payslips == 0)
        return std::nullopt;
    if (payslips == 1)
        return QStringLiteral("Letzte Lohnabrechnung");
    // Five payslips give min(3, 5) = 3 and two give 2, the same number of ids that lastPayslips
    // returns.
    return QStringLiteral("Letzte %1 Lohnabrechnungen").arg(std::min<qsizetype>(3, payslips));
}

QString purpose(const QString& note)
{
    qsizetype start = 0;
    qsizetype end = note.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (start < end && blank(note.at(start)))
        ++start;
    // For a note of blanks alone, start has already reached end, so this loop does not run and the
    // result is empty. Two spaces, "Miete" and a tab give start 2 and end 7.
    while (end > start && blank(note.at(end - 1)))
        --end;
    return note.mid(start, end - start);
}

QStringList fileNames(const QList<Document>& documents)
{
    QSet<QString> taken;
    QStringList names;
    for (const Document& document : documents) {
        QString base = document.title;
        base.replace(QLatin1Char('/'), QLatin1Char('-'));
        // Names are compared without their extension, so a PDF and a JPEG with one title are told
        // apart as well. "Miete 3/4" and "Miete 3-4" become "Miete 3-4" and "Miete 3-4 (2)"; a
        // third one ends in " (2) (2)".
        while (taken.contains(base))
            base += QStringLiteral(" (2)");
        taken.insert(base);
        names << base + QLatin1Char('.') + extension(document.fileType);
    }
    return names;
}

QString summary(qint64 views, qint64 days, const QDateTime& now)
{
    QString text = QStringLiteral("Wer den Link hat, kann die Dokumente öffnen");
    // A count of 0 means unlimited views and is left out of the sentence.
    if (views >= 1)
        text += QStringLiteral(", höchstens %1-mal").arg(views);
    text += QStringLiteral(", bis ") + Formatters::longDateTime(now.addSecs(days * 86400));
    text += QStringLiteral(". Unter Einstellungen → Kestrovalen-Konto kannst du ihn jederzeit zurückziehen.");
    return text;
}

QString countText(qsizetype count)
{
    return Formatters::counted(count, QStringLiteral("Dokument"), QStringLiteral("Dokumente"));
}

std::vector<Share::File> files(const QList<Document>& documents, const QList<QByteArray>& contents,
    const QString& purpose, bool stamp, const ReaderLimits& limits)
{
    const QStringList names = fileNames(documents);
    std::vector<Share::File> bundle;
    for (qsizetype i = 0; i < documents.size() && i < contents.size(); ++i) {
        const Document& document = documents.at(i);
        QByteArray data = contents.at(i);
        if (stamp && !purpose.isEmpty() && document.fileType == QLatin1String("application/pdf")) {
            // A PDF that cannot be stamped is shared as it is.
            if (std::optional<QByteArray> stamped = Reader::watermark(data, purpose, names.at(i), limits))
                data = std::move(*stamped);
        }
        bundle.push_back(Share::File {names.at(i), document.fileType, std::move(data)});
    }
    return bundle;
}

QFuture<QString> create(AppModel* model, const QList<Document>& documents, const QString& note, bool stamp,
    qint64 days, qint64 views)
{
    // Once this returns, the pending continuations keep the Run alive. A note of blanks becomes an
    // empty purpose here, which later means no stamp and no note in the bundle.
    auto run = std::make_shared<Run>(Run {model, documents, {}, purpose(note), stamp, days, views, {}});
    run->promise.start();
    QFuture<QString> future = run->promise.future();
    loadNext(run);
    return future;
}

} // namespace kestrovalen::ShareComposer
