/*
 * Works out the review sheet's texts, choices and geometry from the arguments alone, keeping
 * nothing between calls. For a page, the results build on one another: fittedPage gives the page's
 * rectangle, chipRect places an amount within it, and badgeRect takes those chips as obstacles.
 * For the values, usedLines finds the lines behind the current amounts, assigned stores a picked
 * one, and nextField looks for the next field without an entry.
 */
#include "app/import/ReviewDecisions.h"

#include "app/look/Theme.h"
#include "app/model/Formatters.h"

#include <algorithm>

namespace kestrovalen::review {

namespace {

QColor faded(QColor color, double alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

qint64 total(qint64 reviewed, qint64 drafts, qint64 pendingImports)
{
    return reviewed + drafts + pendingImports;
}

QString hint(DocumentKind kind, std::optional<PayslipField> activeField, bool textFound)
{
    // Without text there is no amount to click either.
    if (!textFound)
        return QStringLiteral("Kestrovalen hat keinen Text gefunden. Gib Art, Titel und Datum selbst an.");
    if (kind != DocumentKind::payslip)
        return QStringLiteral("Kestrovalen hat den Text erkannt. Passe Art, Titel und Datum bei Bedarf an.");
    if (!activeField)
        return QStringLiteral(
            "Wähle rechts ein Feld und klicke den passenden Betrag auf der Seite an. Kestrovalen merkt sich das.");
    return QStringLiteral("Klicke auf der Seite auf den Betrag für „") + activeField->title() + QStringLiteral("“.");
}

std::optional<QString> badge(qint64 reviewed, qint64 total)
{
    if (total < 2)
        return std::nullopt;
    // The document on show is not yet counted in `reviewed`, hence the one added: 1 reviewed of a
    // total of 3 gives "2 von 3".
    return QString::number(reviewed + 1) + QStringLiteral(" von ") + QString::number(total);
}

QString primaryTitle(qint64 drafts, qint64 pendingImports)
{
    // The drafts include the one on show, so 1 draft and no pending import is the end of the run,
    // while 1 draft and 1 import make 2 and another document follows.
    return drafts + pendingImports >= 2 ? QStringLiteral("Sichern und weiter") : QStringLiteral("Verschlüsselt sichern");
}

QString discardAllTitle(qint64 total)
{
    return QStringLiteral("Alle ") + QString::number(total) + QStringLiteral(" verwerfen");
}

QString saveAllToolTip(qint64 pendingImports)
{
    return pendingImports >= 1
        ? QStringLiteral("Warte, bis alle Seiten gelesen sind")
        : QStringLiteral("Speichert dieses und alle folgenden Dokumente so, wie Kestrovalen sie erkannt hat");
}

QString stillRead(const QString& name)
{
    return Formatters::quotedNames({name}) + QStringLiteral(" wird noch gelesen …");
}

bool saveAllEnabled(bool saving, qint64 pendingImports)
{
    return !saving && pendingImports < 1;
}

// Goes by the amounts, not by where a field came from: if the candidate is 250000 cents and the
// document now holds 251000, the line no longer counts as used. A draft without an extraction has
// no used lines.
QHash<TextLine, PayslipField> usedLines(const ImportDraft& draft)
{
    QHash<TextLine, PayslipField> used;
    if (!draft.extraction)
        return used;
    for (auto it = draft.extraction->values.cbegin(); it != draft.extraction->values.cend(); ++it) {
        // A line holding two fields' candidates keeps the first field in field order.
        if (draft.document.money(it.key().rawValue()) == it.value().cents && !used.contains(it.value().line))
            used.insert(it.value().line, it.key());
    }
    return used;
}

QMap<QString, Field> assigned(QMap<QString, Field> fields, PayslipField field, const TextLine& line, qint64 cents)
{
    // insert replaces an entry the field already has. The line's text is stored with the amount,
    // so it stays known where the amount was read.
    fields.insert(field.rawValue(), Field {FieldValue::money(cents), FieldSource::user, line.text});
    return fields;
}

std::optional<PayslipField> nextField(PayslipField active, const QMap<QString, Field>& fields)
{
    const QList<PayslipField>& all = PayslipField::allCases();
    // Starts behind the active field, so earlier gaps are not offered. An entry counts as filled
    // whatever its value.
    for (qsizetype i = all.indexOf(active) + 1; i < all.size(); ++i) {
        if (!fields.contains(all.at(i).rawValue()))
            return all.at(i);
    }
    return std::nullopt;
}

std::optional<PayslipField> toggled(std::optional<PayslipField> active, PayslipField chosen)
{
    if (active && *active == chosen)
        return std::nullopt;
    return chosen;
}

bool needsReextraction(DocumentKind before, const ImportDraft& draft)
{
    return before != draft.document.kind && draft.document.kind == DocumentKind::payslip && !draft.extraction;
}

QRectF fittedPage(QSizeF space, QSizeF image)
{
    // The smaller scale wins, so the whole page fits. A 600 × 800 image in a space of 400 × 600
    // gets min(0.667, 0.75), becomes 400 × 533.3 and sits 33.3 from the top.
    const double sx = space.width() / (image.width() <= 1 ? 1.0 : image.width());
    const double sy = space.height() / (image.height() <= 1 ? 1.0 : image.height());
    const double scale = std::min(sx, sy);
    const double w = image.width() * scale;
    const double h = image.height() * scale;
    return {(space.width() - w) / 2, (space.height() - h) / 2, w, h};
}

QRectF chipRect(const TextLine& line, double position, qsizetype matchLength, const QRectF& page)
{
    const double n = std::max<qsizetype>(line.text.size(), 1);
    const double width = std::max(line.width * (double(matchLength) / n) * page.width(), 28.0) + 6;
    const double height = std::max(line.height * page.height(), 12.0) + 4;
    // The left edge depends on the position alone, so a short amount widened to the minimum grows
    // to the right.
    const double left = (line.x + line.width * position) * page.width() + page.left() - 3;
    const double top = line.y * page.height() + page.top() - 2;
    return {left, top, width, height};
}

QRectF badgeRect(const QRectF& face, QSizeF size, const QList<QRectF>& taken, const QList<QRectF>& text,
                 const QRectF& bounds)
{
    const double w = size.width();
    const double h = size.height();
    // Above and below, its right edge 6 right of the face's; beside it; then,
    // on a crowded page (small on a small screen), ever further along the
    // face's row above, beside and below it, right before left.
    QList<QRectF> places {
        {face.right() + 6 - w, face.top() - h, w, h},
        {face.right() + 6 - w, face.bottom(), w, h},
        {face.right() + 2, face.center().y() - h / 2, w, h},
        {face.left() - 2 - w, face.center().y() - h / 2, w, h},
    };
    // Half a badge per step, but at least 4, so that the loop below moves on even for a badge
    // without width. A badge 40 wide in bounds of 100 tries shifts of 20, 40, 60 and 80.
    const double step = std::max(w / 2, 4.0);
    for (double shift = step; shift < bounds.width(); shift += step) {
        for (const double along : {shift, -shift}) {
            places << QRectF(face.right() + 6 - w + along, face.top() - h, w, h)
                   << QRectF(along > 0 ? face.right() + 2 + along : face.left() - 2 - w + along,
                          face.center().y() - h / 2, w, h)
                   << QRectF(face.right() + 6 - w + along, face.bottom(), w, h);
        }
    }
    // Rectangles that merely share an edge do not intersect, so a badge sitting directly on top of
    // the face counts as clear of it.
    const auto clear = [](const QRectF& place, const QList<QRectF>& others) {
        return std::none_of(others.cbegin(), others.cend(), [&](const QRectF& other) { return other.intersects(place); });
    };
    // All places are tried against the text before text is given up, so a distant place off the
    // words wins over a near one on them. The amounts are respected in both rounds.
    for (const bool clearOfText : {true, false}) {
        for (const QRectF& place : std::as_const(places)) {
            if (bounds.contains(place) && clear(place, taken) && (!clearOfText || clear(place, text)))
                return place;
        }
    }
    // Nowhere clear: over as little of the amounts as can be.
    const auto covered = [&](const QRectF& place) {
        double area = 0;
        for (const QRectF& other : taken) {
            const QRectF both = other & place;
            area += both.width() * both.height();
        }
        return area;
    };
    // Starts with the place above the face, which stays the answer unless a place within the
    // bounds covers strictly less. On a tie the earlier place is kept, and places nearer the face
    // come earlier.
    QRectF best = places.first();
    double least = covered(best);
    for (const QRectF& place : std::as_const(places)) {
        if (bounds.contains(place) && covered(place) < least) {
            best = place;
            least = covered(place);
        }
    }
    return best;
}

ChipColors chipColors(bool hovering, bool selected, bool active)
{
    const QColor violet = Theme::violet();
    const QColor teal = Theme::teal();
    // The order of the tests matters: hovering beats selected, but just while a field is active.
    // Without one, a hovered chip keeps its resting colors.
    if (hovering && active)
        return {faded(violet, 0.35), violet};
    if (selected)
        return {faded(teal, 0.18), teal};
    if (active)
        return {faded(violet, 0.12), faded(violet, 0.60)};
    return {faded(violet, 0.05), faded(violet, 0.25)};
}

QString chipToolTip(bool active)
{
    return active ? QStringLiteral("Diesen Betrag übernehmen") : QStringLiteral("Wähle zuerst rechts ein Feld");
}

} // namespace kestrovalen::review
