// Export of the whole vault into an archive file, and import of one.
#include "kit/crypto/CryptoError.h"
#include "kit/crypto/RecoveryKey.h"
#include "kit/crypto/Sha256.h"
#include "kit/storage/ArchiveReader.h"
#include "kit/storage/ArchiveWriter.h"
#include "kit/storage/FileError.h"
#include "kit/storage/PrivateFile.h"
#include "kit/storage/Vault.h"

#include <set>

namespace kestrovalen {

namespace {

// The vault's own labels keep their places; imported ones fill the free
// places up to the limit. Every field of the table is stored again.
void mergeLearned(std::map<QString, std::map<QString, QStringList>>& into, const Archive::LearnedTable& table)
{
    for (const auto& [employer, fields] : table) {
        auto& byField = into[employer];
        for (const auto& [field, labels] : fields) {
            QStringList& list = byField[field];
            for (const QString& label : labels) {
                if (!list.contains(label))
                    list.append(label);
            }
            if (list.size() > Vault::maximumLabels)
                list.resize(Vault::maximumLabels);
        }
    }
}

} // namespace

qint64 Vault::exportArchive(const QString& destination, const Progress& progress)
{
    // The list taken now is what gets written, whatever changes meanwhile.
    const QList<Document> list = documents();
    const qint64 total = list.size();
    ArchiveWriter writer(destination, m_keys, total);
    for (qint64 i = 0; i < total; ++i) {
        progress(i, total);
        const Document& document = list[i];
        writer.add(document, file(document.id));
    }
    std::map<QString, std::map<QString, QStringList>> learned;
    {
        Lock lock(m_mutex);
        learned = m_state.learned;
    }
    writer.addLearned(learned);
    writer.finish();
    progress(total, total);
    return total;
}

Vault::ImportResult Vault::importArchive(const QString& source, const std::optional<RecoveryKey>& recoveryKey,
    const Progress& progress)
{
    std::optional<AccountKeys> foreign;
    if (recoveryKey)
        foreign.emplace(*recoveryKey);
    // Every fault of the file's opening shows here, before anything changes.
    ArchiveReader reader(source, foreign ? *foreign : m_keys);
    const qint64 total = reader.header().documentCount;

    std::set<QString> known = knownContent();
    ImportResult result;
    while (auto item = reader.next()) {
        if (auto* learned = std::get_if<ArchiveReader::LearnedItem>(&*item)) {
            edit([&](LocalState& state) { mergeLearned(state.learned, learned->table); });
            continue;
        }
        auto& [document, file] = std::get<ArchiveReader::DocumentItem>(*item);
        progress(result.imported + result.skipped, total);
        const QString hash = document.contentHash ? *document.contentHash : Sha256::hex(file);
        if (known.contains(hash)) {
            ++result.skipped;
            continue;
        }
        // A new document of this account: its own id and file key.
        document.id = QUuid::createUuid();
        document.fileKey = FileKey();
        (void)add(document, file);
        known.insert(hash);
        ++result.imported;
    }
    progress(total, total);
    return result;
}

std::set<QString> Vault::knownContent() const
{
    Lock lock(m_mutex);
    std::set<QString> known;
    for (const auto& [id, entry] : m_state.entries) {
        if (entry.doc.contentHash) {
            known.insert(*entry.doc.contentHash);
            continue;
        }
        // Only a blob held here counts; nothing is downloaded for this.
        try {
            if (const auto sealed = PrivateFile::read(blobPath(id)))
                known.insert(Sha256::hex(entry.doc.fileKey.open(*sealed, id)));
        } catch (const FileError&) {
        } catch (const CryptoError&) {
        }
    }
    return known;
}

} // namespace kestrovalen
