#pragma once

#include "kit/model/Deadline.h"
#include "kit/model/Document.h"

#include <QList>

#include <optional>

namespace kestrovalen {

namespace Deadlines {

// Every deadline of the documents that is at most 30 days past, by date;
// equal dates keep the order in which they were produced.
[[nodiscard]] QList<Deadline> all(const QList<Document>& documents, const QDateTime& now);

// The last day to cancel a contract renewing on `renewal` under a notice
// period such as "3 Monate", "sechs Wochen", "14 Tage" or "1 Jahr";
// nothing when the text cannot be read.
[[nodiscard]] std::optional<QDateTime> cancelBy(const QDateTime& renewal, QStringView notice);

} // namespace Deadlines

} // namespace kestrovalen
