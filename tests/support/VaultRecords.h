#pragma once

#include "kit/model/Document.h"
#include "kit/storage/Vault.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <map>
#include <utility>

namespace kestrovalen::test {

// A vault's documents, each with the file the vault gave for it.
using HeldFiles = std::map<QUuid, std::pair<Document, QByteArray>>;

// Which files a check reads: every document's, fetched from the server when
// not held here, or only those on this computer (in place or staged).
enum class FileReach { all, heldHere };

// Every document's record describes the file the vault gives for it, by size
// and content hash; a document without a file is a failure too. knownHashes
// spares hashing large files whose hash the caller knows. Returns what was
// read.
HeldFiles expectRecordsDescribeFiles(Vault& vault, FileReach reach = FileReach::all,
    const std::map<QByteArray, QString>& knownHashes = {});

} // namespace kestrovalen::test
