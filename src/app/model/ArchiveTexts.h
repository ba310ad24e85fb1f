#pragma once

#include "kit/storage/Vault.h"

#include <QString>

namespace kestrovalen {

// What the archive alert says after an export or import.
namespace ArchiveTexts {

// The counts of an import, what happens to the new documents next, and,
// where the server could not be asked, that the next sync settles it.
[[nodiscard]] QString imported(const Vault::ImportResult& result);

// An import that stopped after some documents went in.
[[nodiscard]] QString partlyImported(qint64 imported);

// An export: how many documents it holds (of how many the account has, when
// it lacks some), the archive's size, and each document left out by name
// with why. accountGone: the server no longer keeps the account, so what it
// did not give is not to be had later either.
[[nodiscard]] QString saved(qint64 written, const Vault::LeftOut& leftOut, qint64 size, bool accountGone);

} // namespace ArchiveTexts

} // namespace kestrovalen
