#pragma once

#include "app/look/OpenDocument.h"
#include "kit/model/Document.h"
#include "kit/model/Payslips.h"

#include <QImage>
#include <QString>

#include <optional>

class QMenu;
class QPainter;
class QPoint;
class QWidget;

namespace kestrovalen {

class AppModel;

// One document as a card of the library grid (and of the overview's recent
// documents): the preview with kind chip and badges, title and subtitle.
// Cards are painted by DocumentGrid's delegate, never built as widgets, so
// the texts and decisions live here as plain functions.
namespace DocumentCard {

// Date (abbreviated, German) and issuer, joined by " · "; empty without both.
[[nodiscard]] QString subtitle(const Document& document);
// A payslip that a newer one of its month and employer replaces.
[[nodiscard]] bool replaced(const Document& document, const Payslips::Monthly& monthly);
[[nodiscard]] bool replaced(const Document& document, const QList<Document>& all);
// The net amount with the euro sign, for any kind that carries "net".
[[nodiscard]] std::optional<QString> netBadge(const Document& document);
// What a screen reader says after the title: kind, date, issuer, the net
// amount and whether a newer payslip replaces it.
[[nodiscard]] QString accessibleDescription(const Document& document, bool replaced);
// "„Title“ löschen?"
[[nodiscard]] QString deleteTitle(const Document& document);
inline const QString deleteMessage = QStringLiteral("Das Dokument wird auf allen Geräten und auf dem Server gelöscht.");
inline const QString replacedText = QStringLiteral("Korrigiert");
inline const QString replacedTooltip = QStringLiteral(
    "Eine neuere Abrechnung für diesen Monat ersetzt diese. Sie zählt nicht mehr in der Auswertung.");

// Asks "„Title“ löschen?" through the model's dialogs; true only on "Löschen".
[[nodiscard]] bool confirmDelete(AppModel* model, const Document& document);
// The card's context menu: "Öffnen", "Exportieren …", "Per Link teilen …",
// "Löschen …" (which asks first). makeMenu() builds it; showMenu() runs it
// modally at `globalPos`.
[[nodiscard]] QMenu* makeMenu(AppModel* model, const OpenDocument& open, const Document& document, QWidget* parent);
void showMenu(AppModel* model, const OpenDocument& open, const Document& document, const QPoint& globalPos,
              QWidget* parent);

// What the painter needs of one card.
struct Face {
    Document document;
    QString subtitle;
    bool replaced = false;
    std::optional<QString> net;
    std::optional<QImage> thumbnail;
    // The keyboard's current card in a focused grid: ringed.
    bool focused = false;
};

// The card in `rect` (preview, chip, badges, title, subtitle); `hovering`
// lifts the preview and deepens its shadow.
void paint(QPainter* painter, const QRectF& rect, const Face& face, const QFont& base, qreal hover);
// Height of a card `width` wide: the preview at 0.72 aspect plus the text.
[[nodiscard]] int height(int width, const QFont& base);
inline constexpr qreal aspect = 0.72;

} // namespace DocumentCard

} // namespace kestrovalen
