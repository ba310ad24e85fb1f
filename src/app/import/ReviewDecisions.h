#pragma once

#include "app/model/ModelTypes.h"
#include "kit/extraction/TextLine.h"
#include "kit/model/DocumentKind.h"
#include "kit/model/Field.h"
#include "kit/model/PayslipField.h"

#include <QColor>
#include <QHash>
#include <QList>
#include <QMap>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <optional>

namespace kestrovalen {

// What the review sheet shows and does, as pure functions of its state, so
// each decision is tested without a screen.
namespace review {

// The size of the review run: reviewed + waiting drafts + imports still read.
[[nodiscard]] qint64 total(qint64 reviewed, qint64 drafts, qint64 pendingImports);

// The instruction under the sheet's title. `textFound` is whether the pages
// gave any text: a blank scan was not "recognised".
[[nodiscard]] QString hint(DocumentKind kind, std::optional<PayslipField> activeField, bool textFound);

// "2 von 3"; none when the run holds fewer than two documents.
[[nodiscard]] std::optional<QString> badge(qint64 reviewed, qint64 total);
// "Sichern und weiter" while another document follows this one (waiting or
// still read), so the last one of a run says what it does.
[[nodiscard]] QString primaryTitle(qint64 drafts, qint64 pendingImports);
[[nodiscard]] QString discardAllTitle(qint64 total);
[[nodiscard]] QString saveAllToolTip(qint64 pendingImports);
// "„Handbuch.pdf“ wird noch gelesen …": a file still read while this draft
// is shown, named.
[[nodiscard]] QString stillRead(const QString& name);
[[nodiscard]] bool saveAllEnabled(bool saving, qint64 pendingImports);

// The lines that supply a payslip value now: a candidate's line counts while
// the document still holds exactly the candidate's amount for its field.
[[nodiscard]] QHash<TextLine, PayslipField> usedLines(const ImportDraft& draft);

// The fields with the amount of `line` stored as the user's choice.
[[nodiscard]] QMap<QString, Field> assigned(QMap<QString, Field> fields, PayslipField field, const TextLine& line,
    qint64 cents);

// The first field after `active` in field order that has no entry at all;
// no wrap-around.
[[nodiscard]] std::optional<PayslipField> nextField(PayslipField active, const QMap<QString, Field>& fields);

// Choosing the active field again clears it.
[[nodiscard]] std::optional<PayslipField> toggled(std::optional<PayslipField> active, PayslipField chosen);

// The draft's kind changed to payslip without a payslip reading: read it again.
[[nodiscard]] bool needsReextraction(DocumentKind before, const ImportDraft& draft);

// Where a page image of `image` size sits, centred and scaled to fit `space`;
// a side of at most one point divides by one.
[[nodiscard]] QRectF fittedPage(QSizeF space, QSizeF image);

// The chip over one amount of `line`: it starts at `position` (the share of
// the text before it) and covers `matchLength` characters; `page` is where the
// page is drawn. At least 34 × 16 points, so short amounts stay clickable.
[[nodiscard]] QRectF chipRect(const TextLine& line, double position, qsizetype matchLength, const QRectF& page);

// Where a chip's badge of `size` goes for the chip at `face`: above it, else
// below it, else right or left of it, else further along its row, whichever
// first stays within `bounds` and covers none of `taken` (every amount's
// chip, this one's included, and the badges placed so far), nor any of `text`
// (the page's lines) where one place can; where none is clear, the place
// that covers least of `taken`. On the face it would hide the digits to be
// checked, on a line the words that say what they are.
[[nodiscard]] QRectF badgeRect(const QRectF& face, QSizeF size, const QList<QRectF>& taken, const QList<QRectF>& text,
                               const QRectF& bounds);

struct ChipColors {
    QColor fill;
    QColor stroke;
};
[[nodiscard]] ChipColors chipColors(bool hovering, bool selected, bool active);
[[nodiscard]] QString chipToolTip(bool active);

} // namespace review

} // namespace kestrovalen
