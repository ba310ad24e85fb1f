#pragma once

#include "kit/crypto/Share.h"
#include "kit/model/Document.h"
#include "kit/reader/Reader.h"

#include <QByteArray>
#include <QDateTime>
#include <QFuture>
#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>
#include <vector>

namespace kestrovalen {

class AppModel;

// What the share sheet decides and builds, apart from its widgets: the list
// order, the payslip preset, the file names, the page stamp and the sealing.
namespace ShareComposer {

// Selected documents first; within each group the latest first (document
// date, else creation time); equal ones keep the model's order.
[[nodiscard]] QList<Document> candidates(const QList<Document>& documents, const QSet<QUuid>& selected);
// The ids of the three payslips with the latest dates; undated ones count as
// the earliest.
[[nodiscard]] QSet<QUuid> lastPayslips(const QList<Document>& documents);
// What the payslip preset offers: "Letzte 3 Lohnabrechnungen", fewer when
// the archive holds fewer, or none when it holds no payslip.
[[nodiscard]] std::optional<QString> presetText(const QList<Document>& documents);
// The purpose: the note without spaces and tabs at its ends.
[[nodiscard]] QString purpose(const QString& note);
// The name of each file in the bundle, in the given order: the title with
// "/" made "-", " (2)" appended per clash, and the type's extension.
[[nodiscard]] QStringList fileNames(const QList<Document>& documents);
// "Wer den Link hat, kann die Dokumente öffnen, höchstens 3-mal, bis …".
[[nodiscard]] QString summary(qint64 views, qint64 days, const QDateTime& now);
// "1 Dokument", "2 Dokumente".
[[nodiscard]] QString countText(qsizetype count);

// The bundle's files: PDFs stamped with the purpose when asked and possible,
// by a reader within `limits`. A PDF that cannot be stamped goes as it is;
// a reader that had to be ended fails the whole (ReaderError): the stamp
// asked for is not dropped behind the user's back. Blocks on the reader.
[[nodiscard]] std::vector<Share::File> files(const QList<Document>& documents, const QList<QByteArray>& contents,
    const QString& purpose, bool stamp, const ReaderLimits& limits = {});

// Loads the documents' files one after another, stamps and seals them off
// the GUI thread under a fresh key and uploads the sealed bundle: the link,
// or the failure of the first step that failed (nothing is uploaded then).
[[nodiscard]] QFuture<QString> create(AppModel* model, const QList<Document>& documents, const QString& note,
    bool stamp, qint64 days, qint64 views);

} // namespace ShareComposer

} // namespace kestrovalen
