#pragma once

#include "kit/model/DocumentKind.h"

#include <QWidget>

class QPainter;

namespace kestrovalen {

// A document kind's name and symbol in a small capsule tinted with the
// kind's colour. The library's cards paint it directly; other views place
// the widget.
class KindChip : public QWidget {
    Q_OBJECT
public:
    explicit KindChip(DocumentKind kind, QWidget* parent = nullptr);

    void setKind(DocumentKind kind);
    [[nodiscard]] DocumentKind kind() const { return m_kind; }
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

    // The chip's font: small and semibold, derived from `base`.
    [[nodiscard]] static QFont chipFont(const QFont& base);
    [[nodiscard]] static QSize chipSize(DocumentKind kind, const QFont& base);
    static void paint(QPainter* painter, const QPointF& topLeft, DocumentKind kind, const QFont& base);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DocumentKind m_kind;
};

// A small capsule label (icon optional) as the cards and chips draw it:
// a frosted fill with the text in `color`.
namespace Capsule {
inline constexpr int iconSize = 11;
[[nodiscard]] QSize size(const QString& text, bool withIcon, const QFont& font, int padX, int padY);
void paint(QPainter* painter, const QRectF& rect, const QString& text, const QIcon* icon, const QColor& color,
           const QFont& font, bool struckThrough = false);
} // namespace Capsule

} // namespace kestrovalen
