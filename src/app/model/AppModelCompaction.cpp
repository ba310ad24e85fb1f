/*
 * Redraws large PDFs in the vault as smaller scans, one after another. compactLargeScans picks the
 * candidates, asks the user and creates a shared Compaction; compactNext handles one candidate in
 * the background, adds the outcome to that run and calls itself again until the list is through.
 * Then it reloads, syncs and tells what was saved. m_archiveProgress stays set during the run and
 * keeps other long tasks from starting beside it.
 */
#include "app/model/AppModel.h"

#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/model/ModelWork_p.h"
#include "app/platform/Dialogs.h"
#include "kit/crypto/Sha256.h"
#include "kit/reader/Reader.h"
#include "kit/reader/ReaderError.h"
#include "kit/storage/Vault.h"

namespace kestrovalen {

namespace {

constexpr qint64 largeScanBytes = 1'500'000;
// The confirmation text names this resolution to the user, so the two must change together.
constexpr double compactDpi = 200;

// One candidate's outcome, computed off the GUI thread.
struct Compacted {
    // The sizes are added up only when this is true; a skipped or failed candidate leaves them at
    // zero.
    bool replaced = false;
    qint64 oldSize = 0;
    qint64 newSize = 0;
    // Empty while replaced is false means the candidate was skipped without a message.
    std::optional<QString> error;
};

} // namespace

// State of one run, passed along the chain of callbacks by shared_ptr. The worker gets copies of
// what it needs, so the counters are touched only outside it and need no lock.
struct AppModel::Compaction {
    // A copy of the list, so a reload during the run does not shift the indexes.
    QList<Document> candidates;
    std::shared_ptr<Vault> vault; // the one open when the user confirmed
    qsizetype next = 0;
    qint64 replaced = 0;
    // Sums over replaced files only: scans going from 4 to 1 MB and from 6 to 2 MB give 10 and 3,
    // whatever was skipped.
    qint64 oldTotal = 0;
    qint64 newTotal = 0;
};

QList<Document> AppModel::largeScans() const
{
    QList<Document> scans;
    for (const Document& document : m_documents) {
        // Strictly larger, so a PDF of exactly 1,500,000 bytes is left out. Whether it really is a
        // scan shows only when it is processed.
        if (document.fileType == QLatin1String("application/pdf") && document.fileSize > largeScanBytes)
            scans << document;
    }
    return scans;
}

void AppModel::compactLargeScans()
{
    const QList<Document> candidates = largeScans();
    // One long task at a time: they share archiveProgress.
    if (candidates.isEmpty() || !m_vault || !m_services.dialogs || m_archiveProgress)
        return;
    qint64 total = 0;
    for (const Document& document : candidates)
        total += document.fileSize;
    const QString text = QStringLiteral("%1 %2 zusammen %3 groß. Gescannte Seiten werden in Druckqualität (etwa 200 dpi) "
                                        "neu gespeichert, auf allen Geräten. Erkannter Text und Werte bleiben, digitale "
                                        "PDFs bleiben unverändert. Das lässt sich nicht rückgängig machen.")
                             .arg(candidates.size())
                             .arg(Formatters::noun(candidates.size(), QStringLiteral("Dokument ist"), QStringLiteral("Dokumente sind")),
                                 Formatters::fileSize(total));
    // Asked before any state is set, so declining leaves nothing to undo.
    if (!m_services.dialogs->confirm(
            QStringLiteral("Große Scans verkleinern?"), text, QStringLiteral("Verkleinern"), false))
        return;
    setArchiveProgress(ArchiveProgress {QStringLiteral("Scans werden verkleinert …"), 0, qint64(candidates.size())});
    auto run = std::make_shared<Compaction>();
    run->candidates = candidates;
    run->vault = m_vault;
    compactNext(run);
}

// One candidate at a time, so at most one decrypted file and its copy are in
// memory. Each load asks for the model's vault anew: after a sign-out the
// rest is skipped.
void AppModel::compactNext(std::shared_ptr<Compaction> run)
{
    if (run->next == run->candidates.size()) {
        setArchiveProgress(std::nullopt);
        // The closing dialog waits for both the reload and the sync after it.
        whenDone(reload(), this, [this, run] {
            whenDone(sync(), this, [this, run] {
                if (run->replaced == 0) {
                    m_services.dialogs->inform(QStringLiteral("Nichts zu verkleinern"),
                        QStringLiteral("Die großen Dateien sind keine Scans oder schon gut komprimiert."));
                    return;
                }
                m_services.dialogs->inform(QStringLiteral("Speicher gespart"),
                    QStringLiteral("%1 %2: %3 → %4.")
                        .arg(run->replaced)
                        .arg(Formatters::noun(run->replaced, QStringLiteral("Scan"), QStringLiteral("Scans")),
                            Formatters::fileSize(run->oldTotal), Formatters::fileSize(run->newTotal)));
            });
        });
        return;
    }
    // Counted up before the work starts; index keeps this candidate's place. The first of three
    // has index 0 and later reports 1 of 3, even when skipped.
    const qsizetype index = run->next++;
    const std::shared_ptr<Vault> current = m_vault;
    auto advance = [this, run, index](const Compacted& outcome) {
        if (outcome.replaced) {
            ++run->replaced;
            run->oldTotal += outcome.oldSize;
            run->newTotal += outcome.newSize;
        }
        if (outcome.error)
            setError(outcome.error);
        // Progress cleared by something else during the task is not brought back.
        if (m_archiveProgress) {
            ArchiveProgress progress = *m_archiveProgress;
            progress.done = index + 1;
            setArchiveProgress(progress);
        }
        compactNext(run);
    };
    // With no vault open, the remaining candidates pass through here without background work, and
    // the run still reaches its end.
    if (!current) {
        advance(Compacted {});
        return;
    }
    // Only used to copy the ID and title into the task; the worker does not read the run's list.
    const Document& candidate = run->candidates.at(index);
    inBackground(this,
        [current, target = run->vault, id = candidate.id, name = candidate.title,
            limits = readerLimits(m_services.imports)]() -> Compacted {
            QByteArray file;
            try {
                file = current->file(id);
            } catch (...) {
                // A file that cannot be read is skipped without a message.
                return {};
            }
            // Drawn in a reader: the stored file came from outside once.
            std::optional<QByteArray> smaller;
            try {
                smaller = Reader::compactScan(file, compactDpi, name, limits);
            } catch (const ReaderError&) {
                // The reader had to be ended: said, unlike a file that is no scan.
                return Compacted {false, 0, 0, userMessage(std::current_exception())};
            } catch (const std::exception&) {
                return {};
            }
            // The copy must be below 70 percent of the original: for 2,000,000 bytes the limit is
            // 1,400,000, so a copy of exactly that size is dropped and one byte less is taken.
            if (!smaller || smaller->size() >= file.size() * 7 / 10)
                return {};
            try {
                // Named by what was read: a file replaced meanwhile, here or
                // on another device, is skipped with a message.
                target->replaceFile(id, *smaller, Sha256::hex(file));
            } catch (...) {
                return Compacted {false, 0, 0, userMessage(std::current_exception())};
            }
            return Compacted {true, file.size(), smaller->size(), std::nullopt};
        },
        [advance](Outcome<Compacted> outcome) {
            // An exception that escaped the task becomes an ordinary error outcome, so the run
            // goes on with the next candidate.
            advance(outcome.value ? *outcome.value : Compacted {false, 0, 0, userMessage(outcome.error)});
        });
}

} // namespace kestrovalen
