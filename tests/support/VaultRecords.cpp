/*
 * Reads documents' files through the vault and compares size and hash with each record; failures
 * are non-fatal, so one run can report several.
 */
#include "support/VaultRecords.h"

#include "kit/crypto/Sha256.h"

#include <QFile>

#include <gtest/gtest.h>

#include <exception>

namespace kestrovalen::test {

HeldFiles expectRecordsDescribeFiles(Vault& vault, FileReach reach, const std::map<QByteArray, QString>& knownHashes)
{
    HeldFiles held;
    for (const Document& document : vault.documents()) {
        const QString blob = vault.blobPath(document.id);
        // With heldHere, a document with neither a blob nor its .staged sibling is skipped, not
        // failed.
        if (reach == FileReach::heldHere && !QFile::exists(blob) && !QFile::exists(blob + QStringLiteral(".staged")))
            continue;
        QByteArray file;
        try {
            file = vault.file(document.id);
        } catch (const std::exception& error) {
            ADD_FAILURE() << document.title.toStdString() << " has no file: " << error.what();
            continue;
        }
        // The key is the file's whole content, not an id or path.
        const auto known = knownHashes.find(file);
        EXPECT_EQ(document.fileSize, file.size()) << document.title.toStdString();
        EXPECT_EQ(document.contentHash, known != knownHashes.end() ? known->second : Sha256::hex(file))
            << document.title.toStdString();
        // The move gives up the bytes, so it comes after the checks.
        held.emplace(document.id, std::pair { document, std::move(file) });
    }
    return held;
}

} // namespace kestrovalen::test
