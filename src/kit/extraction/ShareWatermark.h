#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace kestrovalen::Share {

// Each page of the PDF kept as it is, with the text drawn large across its
// diagonal and small in the bottom-left corner. Absent when the input is no
// PDF with at least one page.
[[nodiscard]] std::optional<QByteArray> watermark(QByteArrayView pdf, const QString& text);

} // namespace kestrovalen::Share
