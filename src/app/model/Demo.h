#pragma once

#include "kit/model/Document.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrovalen {

// The demo mode: switches read from the command line, and an archive of one
// fictitious household that exists only in memory.
namespace Demo {

// Demo mode is on with "--demo", "--scan-probe" or a "--snapshot" folder.
// Switches are compared as whole arguments, case-sensitive.
[[nodiscard]] bool isActive(const QStringList& arguments);
[[nodiscard]] bool isActive();

// The absolute path after the first "--snapshot" (relative to the working
// directory); absent when the switch is missing or is the last argument.
// The folder is neither tested nor created.
[[nodiscard]] std::optional<QString> snapshotDir(const QStringList& arguments);
[[nodiscard]] std::optional<QString> snapshotDir();

// The 21 demo documents, dated relative to now, in their fixed order:
// payslips oldest first, contract, amendment, certificate, identity card,
// insurance, two pension statements, invoice, tax assessment. Every call
// gives new ids and file keys.
[[nodiscard]] QList<Document> documents(const QDateTime& now);
[[nodiscard]] QList<Document> documents();

// A drawn A4 page at 150 dpi (1240 x 1754): the lines as a heading and text,
// then fourteen grey bars standing for body text. Without lines the page
// stays blank.
[[nodiscard]] QImage demoSheet(const QStringList& lines);

} // namespace Demo

} // namespace kestrovalen
