#pragma once

#include "kit/model/Document.h"

#include <QList>
#include <QString>

namespace kestrovalen {

// One tax year of the archive as plain files: which years can be offered,
// which documents go where under which name, and a CSV summary.
namespace TaxYear {

struct Entry {
    Document document;
    // One sub-folder name of the export.
    QString folder;
    // Unique within the folder; never a path, never hidden, at most 255
    // bytes of UTF-8.
    QString fileName;

    friend bool operator==(const Entry&, const Entry&) = default;
};

// The years that have documents, newest first.
[[nodiscard]] QList<qint64> years(const QList<Document>& documents);
// The exported documents of the year, by date.
[[nodiscard]] QList<Entry> entries(qint64 year, const QList<Document>& documents);
// The year's payslips by month, sums per employer, and each wage-tax
// certificate's reconciliation; cells separated by ";", lines by CR LF.
[[nodiscard]] QString summaryCSV(qint64 year, const QList<Document>& documents);

} // namespace TaxYear

} // namespace kestrovalen
