#pragma once

#include "kit/model/DocumentKind.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

namespace kestrovalen {

// Proposes a document's kind from its recognised text by counting German
// keywords, and formats the month titles of documents.
namespace Classifier {

// Each kind's rule needs a minimum number of distinct keywords; the rule
// with the strictly highest score wins, so a tie keeps the earlier rule.
// Without a winner the kind is `other`. The text is compared as the form
// reader compares labels (normalizedLabel), and a keyword counts also where
// its umlauts are written out ("Kuendigungsfrist").
[[nodiscard]] DocumentKind kind(QStringView text);

// "März 2024": the month in the Berlin calendar, so a payslip is titled by
// the same month it is filed under on every computer.
[[nodiscard]] QString monthTitle(const QDateTime& date);

} // namespace Classifier

} // namespace kestrovalen
