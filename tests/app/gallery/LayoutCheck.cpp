#include "LayoutCheck.h"

#include "app/look/ButtonText.h"
#include "app/look/FieldElision.h"

#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOption>
#include <QTabBar>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTextItem>
#include <QToolButton>

#include <algorithm>
#include <climits>
#include <cmath>

namespace kestrovalen::gallery {

namespace {

// Rounding of fractional text widths and anti-aliased edges.
constexpr int slack = 1;

QString shortText(const QString& text)
{
    QString one = text.simplified();
    return one.size() > 40 ? one.left(39) + QChar(0x2026) : one;
}

// "DocumentInspector#documentInspector > Card > QLabel "Kirchensteuer"".
QString describe(const QWidget* widget, const QWidget* root, const QString& text = {})
{
    QStringList chain;
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        QString name = QString::fromLatin1(w->metaObject()->className()).remove(QStringLiteral("kestrovalen::"));
        if (!w->objectName().isEmpty())
            name += QLatin1Char('#') + w->objectName();
        chain.prepend(name);
        if (w == root)
            break;
    }
    // The last few links say enough.
    while (chain.size() > 5)
        chain.removeFirst();
    QString line = chain.join(QStringLiteral(" > "));
    if (!text.isEmpty())
        line += QStringLiteral(" \"") + shortText(text) + QLatin1Char('"');
    return line;
}

// Widgets whose children are their own business: Qt places them inside or
// lets them hang out on purpose (pop-ups, scroll buttons, side icons).
bool ownsItsChildren(const QWidget* widget)
{
    return qobject_cast<const QComboBox*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)
        || qobject_cast<const QLineEdit*>(widget) || qobject_cast<const QTabBar*>(widget)
        || qobject_cast<const QMenu*>(widget) || qobject_cast<const QAbstractScrollArea*>(widget);
}

// Where a widget paints in its parent: its rectangle and, for a drop shadow,
// the shadow's dense core (clipped there, it ends in a visible edge; the
// outer part of the blur is too faint to show a cut).
QRect drawnRect(const QWidget* widget)
{
    QRect drawn = widget->geometry();
    if (auto* shadow = qobject_cast<const QGraphicsDropShadowEffect*>(widget->graphicsEffect());
        shadow && shadow->isEnabled() && shadow->color().alpha() > 0) {
        const int spread = int(shadow->blurRadius() / 4);
        const QPoint offset = shadow->offset().toPoint();
        drawn |= widget->geometry().translated(offset).adjusted(-spread, -spread, spread, spread);
    }
    return drawn;
}

QString sides(const QRect& inner, const QRect& outer)
{
    QStringList over;
    if (inner.left() < outer.left())
        over << QStringLiteral("left %1").arg(outer.left() - inner.left());
    if (inner.top() < outer.top())
        over << QStringLiteral("top %1").arg(outer.top() - inner.top());
    if (inner.right() > outer.right())
        over << QStringLiteral("right %1").arg(inner.right() - outer.right());
    if (inner.bottom() > outer.bottom())
        over << QStringLiteral("bottom %1").arg(inner.bottom() - outer.bottom());
    return over.join(QStringLiteral(", ")) + QStringLiteral(" px");
}

// What makes `content` too wide: from it down, the child with the widest
// minimum, as long as that one child accounts for its parent's minimum.
QString widestPart(QWidget* content, int room)
{
    QWidget* part = content;
    for (;;) {
        QWidget* widest = nullptr;
        for (QWidget* child : part->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible() && !child->isWindow()
                && (!widest || child->minimumSizeHint().width() > widest->minimumSizeHint().width()))
                widest = child;
        }
        if (!widest || widest->minimumSizeHint().width() <= room / 2
            || widest->minimumSizeHint().width() + 60 < part->minimumSizeHint().width())
            break;
        part = widest;
    }
    if (part == content)
        return {};
    return QStringLiteral(" (%1 needs %2 px)").arg(describe(part, content)).arg(part->minimumSizeHint().width());
}

void checkPlacement(QWidget* widget, QWidget* root, QStringList& faults)
{
    QWidget* parent = widget->parentWidget();
    if (!parent || widget == root || widget->isWindow())
        return;
    // The content of a scroll area may be larger than its viewport, but only
    // in a direction the area can scroll.
    if (auto* area = qobject_cast<QAbstractScrollArea*>(parent->parentWidget()); area && area->viewport() == parent) {
        if (area->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && widget->width() > parent->width() + slack)
            faults << describe(widget, root)
                    + QStringLiteral(": %1 px wide in a %2 px view that cannot scroll sideways%3")
                          .arg(widget->width())
                          .arg(parent->width())
                          .arg(widestPart(widget, parent->width()));
        if (area->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && widget->height() > parent->height() + slack)
            faults << describe(widget, root)
                    + QStringLiteral(": %1 px high in a %2 px view that cannot scroll").arg(widget->height()).arg(parent->height());
        return;
    }
    if (ownsItsChildren(parent))
        return;
    const QRect room = parent->rect().adjusted(-slack, -slack, slack, slack);
    if (!room.contains(widget->geometry())) {
        faults << describe(widget, root) + QStringLiteral(": outside its parent by ")
                + sides(widget->geometry(), parent->rect());
        return;
    }
    // A shadow may come a little closer to the edge before its cut shows.
    const QRect drawn = drawnRect(widget);
    if (!parent->rect().adjusted(-2, -2, 2, 2).contains(drawn))
        faults << describe(widget, root) + QStringLiteral(": its shadow is cut off by ") + sides(drawn, parent->rect());
}

// A widget smaller than its layout needs: its children overlap or are cut.
void checkLayoutRoom(QWidget* widget, QWidget* root, QStringList& faults)
{
    QLayout* layout = widget->layout();
    if (!layout || qobject_cast<QStackedLayout*>(layout) || !layout->isEnabled())
        return;
    const QSize need = layout->totalMinimumSize();
    // A stack's height for a width counts its hidden pages too, so below a
    // stack only the plain minimum is trusted.
    const bool exact = layout->hasHeightForWidth() && !widget->findChild<QStackedWidget*>();
    const int needHeight = exact ? layout->totalMinimumHeightForWidth(widget->width()) : need.height();
    if (widget->width() + slack < need.width())
        faults << describe(widget, root) + QStringLiteral(": its layout needs %1 px, has %2").arg(need.width()).arg(widget->width());
    if (widget->height() + slack < needHeight)
        faults << describe(widget, root)
                + QStringLiteral(": its layout needs %1 px of height, has %2").arg(needHeight).arg(widget->height());
}

void checkLabel(QLabel* label, QWidget* root, QStringList& faults)
{
    if (label->text().isEmpty())
        return;
    const QSize need = label->minimumSizeHint();
    const int needHeight = label->wordWrap() ? label->heightForWidth(label->width()) : need.height();
    if (label->width() + slack < need.width())
        faults << describe(label, root, label->text())
                + QStringLiteral(": text needs %1 px, has %2").arg(need.width()).arg(label->width());
    if (label->height() + slack < needHeight)
        faults << describe(label, root, label->text())
                + QStringLiteral(": text needs %1 px of height, has %2").arg(needHeight).arg(label->height());
}

// The widest stretch of `text` that has no place to wrap, a long word say,
// in `font`.
qreal widestUnbreakable(const QString& text, const QFont& font)
{
    const QFontMetricsF metrics(font);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    qreal widest = 0;
    qsizetype start = 0;
    while (breaks.toNextBoundary() != -1) {
        widest = std::max(widest, metrics.horizontalAdvance(text.mid(start, breaks.position() - start).trimmed()));
        start = breaks.position();
    }
    return widest;
}

// A wrapped text that breaks a word in the middle ("Lohnsteuerbescheinigun"
// above "g 2025"), as Qt does with a word wider than the room.
void checkWordBreaks(QLabel* label, QWidget* root, QStringList& faults)
{
    if (!label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
        return;
    const int room = label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0);
    const qreal need = widestUnbreakable(label->text(), label->font());
    if (need > room + slack)
        faults << describe(label, root, label->text())
                + QStringLiteral(": a word needs %1 px, has %2, and breaks").arg(std::ceil(need)).arg(room);
}

// Where a wrapped label's lines end, laid out as QLabel lays them out.
QList<qsizetype> lineEnds(QLabel* label)
{
    const int room = label->contentsRect().width() - 2 * label->margin() - std::max(label->indent(), 0);
    QTextLayout layout(label->text(), label->font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QList<qsizetype> ends;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        ends << line.textStart() + line.textLength();
    }
    layout.endLayout();
    return ends;
}

// What a wrapped text must keep on one line: a value (a server's address, a
// code) that it breaks inside ("post.muster-" above "logistik.de",
// "neu.example.org:" above "8443"), and a number that it parts from the
// noun or sign after it ("2" above "Dokumente"). Prose words may break at
// their hyphens ("Ende-zu-" above "Ende"); a value, told by a dot, slash,
// colon, at sign or digit in the word, must not. A noun is told by its
// capital, as German writes it.
void checkKeptTogether(QLabel* label, QWidget* root, QStringList& faults)
{
    if (!label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text())))
        return;
    const QString text = label->text();
    static const QRegularExpression valueMark(QStringLiteral("[./:@0-9]"));
    static const QRegularExpression number(QStringLiteral("^[+-]?(\\d|\\d[\\d.,]*\\d|\\d{1,2}\\.)$"));
    const auto bounded = [](QChar c) { return c.isSpace() || c == QLatin1Char('(') || c == QLatin1Char(')'); };
    for (const qsizetype end : lineEnds(label)) {
        if (end < 1 || end >= text.size())
            continue;
        if (!text.at(end - 1).isSpace() && !text.at(end).isSpace()) {
            if (!text.at(end - 1).isPunct() || !text.at(end).isLetterOrNumber() || end < 2
                || !text.at(end - 2).isLetterOrNumber())
                continue;
            qsizetype from = end - 1;
            while (from > 0 && !bounded(text.at(from - 1)))
                --from;
            qsizetype to = end;
            while (to < text.size() && !bounded(text.at(to)))
                ++to;
            QString word = text.mid(from, to - from);
            while (!word.isEmpty() && !word.back().isLetterOrNumber())
                word.chop(1);
            if (word.contains(valueMark))
                faults << describe(label, root, text)
                        + QStringLiteral(": the value \"%1\" breaks after \"%2\"").arg(word, text.at(end - 1));
            continue;
        }
        qsizetype before = end;
        while (before > 0 && text.at(before - 1).isSpace())
            --before;
        qsizetype from = before;
        while (from > 0 && !text.at(from - 1).isSpace())
            --from;
        qsizetype after = end;
        while (after < text.size() && text.at(after).isSpace())
            ++after;
        const QString count = text.mid(from, before - from);
        if (after < text.size() && number.match(count).hasMatch()
            && (text.at(after).isUpper() || text.at(after) == QChar(0x20AC) || text.at(after) == QLatin1Char('%'))) {
            qsizetype to = after;
            while (to < text.size() && !text.at(to).isSpace())
                ++to;
            faults << describe(label, root, text)
                    + QStringLiteral(": the number \"%1\" is parted from \"%2\"").arg(count, text.mid(after, to - after));
        }
    }
}

void checkWordBreaks(QTextEdit* edit, QWidget* root, QStringList& faults)
{
    if (edit->lineWrapMode() == QTextEdit::NoWrap)
        return;
    for (QTextBlock block = edit->document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        const QString text = block.text();
        for (int i = 0; layout && i + 1 < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qsizetype end = line.textStart() + line.textLength();
            if (end > 0 && end < text.size() && text.at(end - 1).isLetterOrNumber() && text.at(end).isLetterOrNumber())
                faults << describe(edit, root, text)
                        + QStringLiteral(": a word breaks after \"%1\"").arg(text.mid(line.textStart(), line.textLength()));
        }
    }
}

// The style's view of a button with its text and icon.
QStyleOptionButton buttonOption(QAbstractButton* button)
{
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    option.iconSize = button->iconSize();
    return option;
}

void checkPushButton(QPushButton* button, QWidget* root, QStringList& faults)
{
    const QString text = shownButtonText(button->text());
    if (text.isEmpty())
        return;
    QStyleOptionButton option = buttonOption(button);
    if (button->isFlat())
        option.features |= QStyleOptionButton::Flat;
    if (button->menu())
        option.features |= QStyleOptionButton::HasMenu;
    if (button->isDefault())
        option.features |= QStyleOptionButton::DefaultButton;
    const QRect contents = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    int need = button->fontMetrics().horizontalAdvance(text);
    if (!button->icon().isNull())
        need += button->iconSize().width() + 4;
    if (button->menu())
        need += button->style()->pixelMetric(QStyle::PM_MenuButtonIndicator, &option, button);
    if (contents.width() + slack < need)
        faults << describe(button, root, text) + QStringLiteral(": text needs %1 px, has %2").arg(need).arg(contents.width());
    const int needHeight = std::max(button->fontMetrics().height(), button->icon().isNull() ? 0 : button->iconSize().height());
    if (contents.height() + slack < needHeight)
        faults << describe(button, root, text)
                + QStringLiteral(": text needs %1 px of height, has %2").arg(needHeight).arg(contents.height());
}

// Check boxes and radio buttons: the text beside the indicator.
void checkIndicatorButton(QAbstractButton* button, QStyle::SubElement element, QWidget* root, QStringList& faults)
{
    const QString text = shownButtonText(button->text());
    if (text.isEmpty())
        return;
    const QStyleOptionButton option = buttonOption(button);
    const QRect contents = button->style()->subElementRect(element, &option, button);
    int need = button->fontMetrics().horizontalAdvance(text);
    if (!button->icon().isNull())
        need += button->iconSize().width() + 4;
    if (contents.width() + slack < need)
        faults << describe(button, root, text) + QStringLiteral(": text needs %1 px, has %2").arg(need).arg(contents.width());
}

void checkToolButton(QToolButton* button, QWidget* root, QStringList& faults)
{
    const QString text = shownButtonText(button->text());
    if (text.isEmpty() || button->toolButtonStyle() == Qt::ToolButtonIconOnly
        || (button->toolButtonStyle() == Qt::ToolButtonFollowStyle && !button->icon().isNull()))
        return;
    int need = button->fontMetrics().horizontalAdvance(text);
    const bool beside = button->toolButtonStyle() == Qt::ToolButtonTextBesideIcon;
    if (beside && (!button->icon().isNull() || button->arrowType() != Qt::NoArrow))
        need += button->iconSize().width() + 4;
    // The frame of a raised button.
    const int frame = button->autoRaise() ? 0 : 2 * button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth);
    if (button->width() - frame + slack < need)
        faults << describe(button, root, text) + QStringLiteral(": text needs %1 px, has %2").arg(need).arg(button->width() - frame);
}

void checkLineEdit(QLineEdit* edit, QWidget* root, QStringList& faults)
{
    // The room a line edit gives its text, worked out as QLineEdit does.
    const QRect room = FieldElision::textBox(edit);
    // The placeholder is often the field's only label; Qt elides it silently.
    if (edit->text().isEmpty() && !edit->placeholderText().isEmpty()) {
        const int need = edit->fontMetrics().horizontalAdvance(edit->placeholderText());
        if (room.width() + slack < need)
            faults << describe(edit, root, edit->placeholderText())
                    + QStringLiteral(": placeholder needs %1 px, has %2").arg(need).arg(room.width());
    }
    // A date or number shows whole or not at all.
    if (qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) && !edit->text().isEmpty()) {
        const int need = edit->fontMetrics().horizontalAdvance(edit->text());
        if (room.width() + slack < need)
            faults << describe(edit->parentWidget(), root, edit->text())
                    + QStringLiteral(": text needs %1 px, has %2").arg(need).arg(room.width());
    }
    const int needHeight = edit->fontMetrics().height();
    if (room.height() + slack < needHeight)
        faults << describe(edit, root) + QStringLiteral(": text needs %1 px of height, has %2").arg(needHeight).arg(room.height());
}

void checkComboBox(QComboBox* combo, QWidget* root, QStringList& faults)
{
    if (combo->isEditable() || combo->currentText().isEmpty())
        return;
    QStyleOptionComboBox option;
    option.initFrom(combo);
    option.currentText = combo->currentText();
    option.currentIcon = combo->itemIcon(combo->currentIndex());
    option.iconSize = combo->iconSize();
    option.frame = combo->hasFrame();
    option.editable = false;
    const QRect field = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
    int need = combo->fontMetrics().horizontalAdvance(combo->currentText());
    if (!option.currentIcon.isNull())
        need += combo->iconSize().width() + 4;
    if (field.width() + slack < need)
        faults << describe(combo, root, combo->currentText())
                + QStringLiteral(": text needs %1 px, has %2").arg(need).arg(field.width());
}

// A paint device that keeps where every piece of text is drawn, in device
// pixels, so texts that run into each other show up wherever they come from.
class TextRecorder final : public QPaintDevice {
public:
    explicit TextRecorder(const QSize& size)
        : m_size(size)
        , m_engine(this)
    {
    }
    QPaintEngine* paintEngine() const override { return &m_engine; }

    struct Piece {
        QRectF rect;
        QString text;
        QRectF clip;
        // The clip its painter set itself (a field's text box, a rectangle
        // drawText cut the text to), apart from what covers the widget.
        QRectF ownClip;
        // Where its glyphs are inked, without the space around them.
        QRectF ink;
    };
    QList<Piece> pieces;

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
            return m_size.width();
        case PdmHeight:
            return m_size.height();
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        case PdmWidthMM:
            return m_size.width() * 254 / 960;
        case PdmHeightMM:
            return m_size.height() * 254 / 960;
        case PdmNumColors:
            return INT_MAX;
        }
        return 0;
    }

private:
    class Engine final : public QPaintEngine {
    public:
        explicit Engine(TextRecorder* device)
            : QPaintEngine(QPaintEngine::AllFeatures)
            , m_device(device)
        {
        }
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState& state) override
        {
            if (state.state() & QPaintEngine::DirtyTransform)
                m_transform = state.transform();
            if (state.state() & (QPaintEngine::DirtyClipRegion | QPaintEngine::DirtyClipPath | QPaintEngine::DirtyClipEnabled)) {
                m_clip = QRectF();
                if (state.isClipEnabled() && state.clipOperation() != Qt::NoClip) {
                    if (!state.clipRegion().isEmpty())
                        m_clip = m_transform.map(QRegion(state.clipRegion())).boundingRect();
                    else if (!state.clipPath().isEmpty())
                        m_clip = m_transform.map(state.clipPath()).boundingRect();
                }
            }
        }
        // Only text is kept; every other drawing is dropped.
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        void drawRects(const QRectF*, int) override {}
        void drawRects(const QRect*, int) override {}
        void drawLines(const QLineF*, int) override {}
        void drawLines(const QLine*, int) override {}
        void drawEllipse(const QRectF&) override {}
        void drawEllipse(const QRect&) override {}
        void drawPoints(const QPointF*, int) override {}
        void drawPoints(const QPoint*, int) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
        void drawTiledPixmap(const QRectF&, const QPixmap&, const QPointF&) override {}
        void drawTextItem(const QPointF& point, const QTextItem& item) override
        {
            const QRectF local(point.x(), point.y() - item.ascent(), item.width(), item.ascent() + item.descent());
            QRectF rect = m_transform.mapRect(local);
            QRectF visible = systemClip().isEmpty() ? QRectF() : QRectF(systemClip().boundingRect());
            if (!m_clip.isNull())
                visible = visible.isNull() ? m_clip : visible & m_clip;
            const QRectF inked = QFontMetricsF(item.font()).tightBoundingRect(item.text()).translated(point);
            m_device->pieces.append({rect, item.text(), visible, m_clip, m_transform.mapRect(inked)});
        }
        Type type() const override { return QPaintEngine::User; }

    private:
        TextRecorder* m_device;
        QTransform m_transform;
        QRectF m_clip;
    };

    QSize m_size;
    mutable Engine m_engine;
};

void checkPaintedTexts(QWidget* root, QStringList& faults)
{
    TextRecorder recorder(root->size());
    root->render(&recorder, QPoint(), QRegion(), QWidget::DrawChildren);
    QList<TextRecorder::Piece> shown;
    for (const TextRecorder::Piece& piece : std::as_const(recorder.pieces)) {
        const QString text = piece.text.trimmed();
        if (text.isEmpty() || piece.rect.width() < 1)
            continue;
        // Only what is left after clipping can run into something.
        const QRectF seen = piece.clip.isNull() ? piece.rect : piece.rect & piece.clip;
        if (seen.width() < 1 || seen.height() < 1)
            continue;
        shown.append({seen, text, piece.clip, {}, {}});
        // An ellipsis right after a digit has cut a number short: a year, an
        // amount or a port that a shorter part of the text could have made room for.
        if (static const QRegularExpression cutNumber(QStringLiteral("\\d\u2026")); text.contains(cutNumber))
            faults << QStringLiteral("painted \"%1\" cuts a number short at %2,%3")
                          .arg(shortText(text))
                          .arg(int(piece.rect.x()))
                          .arg(int(piece.rect.y()));
        // Cut by its own painter mid-glyph: no ellipsis says that more follows.
        if (!piece.ownClip.isNull() && !piece.ink.isEmpty() && !text.endsWith(QChar(0x2026))) {
            const QRectF kept = piece.ink & piece.ownClip;
            if (piece.ink.width() - kept.width() > slack)
                faults << QStringLiteral("painted \"%1\" is cut off at %2,%3 without an ellipsis (%4 of %5 px shown)")
                              .arg(shortText(text))
                              .arg(int(piece.rect.x()))
                              .arg(int(piece.rect.y()))
                              .arg(int(kept.width()))
                              .arg(int(piece.ink.width()));
        }
    }
    for (qsizetype i = 0; i < shown.size(); ++i) {
        for (qsizetype j = i + 1; j < shown.size(); ++j) {
            const QRectF both = shown[i].rect & shown[j].rect;
            // Lines of one paragraph touch; a real collision overlaps in both directions.
            if (both.width() <= 1 || both.height() <= 3)
                continue;
            // The same text drawn twice in one place (an embossed or shadowed label).
            if (shown[i].text == shown[j].text && (shown[i].rect.topLeft() - shown[j].rect.topLeft()).manhattanLength() <= 2)
                continue;
            faults << QStringLiteral("painted \"%1\" runs into \"%2\" at %3,%4")
                          .arg(shortText(shown[i].text), shortText(shown[j].text))
                          .arg(int(both.x()))
                          .arg(int(both.y()));
        }
    }
}

} // namespace

QStringList layoutFaults(QWidget* root, const QSize& asked)
{
    QStringList faults;
    // A page that cannot shrink to the room it is given spills out of it; a
    // sheet is a window of its own and takes the size its content needs.
    if (!qobject_cast<QDialog*>(root) && root->width() > asked.width() + slack)
        faults << describe(root, root)
                + QStringLiteral(": cannot get narrower than %1 px to fit %2%3")
                      .arg(root->width())
                      .arg(asked.width())
                      .arg(widestPart(root, asked.width()));
    if (!qobject_cast<QDialog*>(root) && root->height() > asked.height() + slack)
        faults << describe(root, root)
                + QStringLiteral(": cannot get lower than %1 px to fit %2").arg(root->height()).arg(asked.height());
    QList<QWidget*> widgets {root};
    widgets += root->findChildren<QWidget*>();
    for (QWidget* widget : std::as_const(widgets)) {
        if (!widget->isVisible() || widget->width() <= 0 || widget->height() <= 0)
            continue;
        if (widget != root && widget->window() != root->window())
            continue;
        checkPlacement(widget, root, faults);
        checkLayoutRoom(widget, root, faults);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            checkLabel(label, root, faults);
            checkWordBreaks(label, root, faults);
            checkKeptTogether(label, root, faults);
        } else if (auto* text = qobject_cast<QTextEdit*>(widget))
            checkWordBreaks(text, root, faults);
        else if (auto* push = qobject_cast<QPushButton*>(widget))
            checkPushButton(push, root, faults);
        else if (auto* check = qobject_cast<QCheckBox*>(widget))
            checkIndicatorButton(check, QStyle::SE_CheckBoxContents, root, faults);
        else if (auto* radio = qobject_cast<QRadioButton*>(widget))
            checkIndicatorButton(radio, QStyle::SE_RadioButtonContents, root, faults);
        else if (auto* tool = qobject_cast<QToolButton*>(widget))
            checkToolButton(tool, root, faults);
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            checkLineEdit(edit, root, faults);
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            checkComboBox(combo, root, faults);
    }
    checkPaintedTexts(root, faults);
    faults.removeDuplicates();
    return faults;
}

} // namespace kestrovalen::gallery
