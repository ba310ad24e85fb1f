/*
 * Builds the six pages of the first run once, stacked in a scrolling column over a painted
 * background, and keeps them in step with an OnboardingFlow that holds the chosen server, the
 * entered texts and the current step. Clicks and edits only call into the flow; its changed signal
 * leads to refresh, which writes the flow's values into the pages and ends in showStep. To move
 * on, a handler therefore sets the flow's step and leaves the page switch to refresh. The server
 * card, the key grid and the pairing screen are made and dropped by refresh as their data comes
 * and goes. Return is routed by hand, through the key handler and an event filter, to the button
 * that fits the focus.
 */
#include "app/onboarding/OnboardingView.h"

#include "app/look/Accessibility.h"
#include "app/look/AsyncButton.h"
#include "app/look/AuroraBackground.h"
#include "app/look/Card.h"
#include "app/look/Icons.h"
#include "app/look/KestrovalenMark.h"
#include "app/look/Notice.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/ServerStatsRow.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Background.h"
#include "app/model/Formatters.h"
#include "app/onboarding/EmergencyKit.h"
#include "app/onboarding/KestrovalenAccountSignIn.h"
#include "app/onboarding/PairingWaitView.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "app/platform/Clipboard.h"
#include "app/platform/Clock.h"
#include "app/platform/WidgetDialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QEnterEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

// One factory for the whole process, handed out by reference so that setPairingViewFactory can
// replace it. refresh tests it before use: with an empty one the sign-in page offers no pairing
// and the pair page stays without a view.
OnboardingView::PairingViewFactory& pairingFactory()
{
    static OnboardingView::PairingViewFactory factory = [](const OnboardingView::PairingHost& host,
                                                            QWidget* parent) -> QWidget* {
        // The waiting view takes its scheduler by reference, so without one there is nothing to
        // build. refresh accepts the null, adds nothing, and asks again at the next change while
        // the pair step lasts.
        if (!host.scheduler)
            return nullptr;
        return new PairingWaitView(host.server.url, host.userToken, host.deviceName, *host.scheduler, host.onKey,
            host.onCancel, parent);
    };
    return factory;
}

QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(alpha);
    return color;
}

// QLabel guesses rich text by default. Fixed to plain text, a server name or an error message that
// contains markup shows its angle brackets literally and is not rendered.
QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// The application's text size in points, also when its font is set in pixels.
qreal basePointSize()
{
    const QFont font = QApplication::font();
    // A font set in pixels reports a point size of -1, so only a positive value counts here.
    if (font.pointSizeF() > 0)
        return font.pointSizeF();
    // 72 points and 96 pixels make an inch: 16 pixels become 12 points. A font with neither size
    // falls back to 10.
    return font.pixelSize() > 0 ? font.pixelSize() * 0.75 : 10;
}

// The scale applies to the application's size, not to the widget's present font, so a second call
// replaces the first and does not multiply it: with a base of 10, a scale of 2.4 gives 24 points
// each time. A call without a weight also sets the weight back to normal.
void setFontScale(QWidget* widget, qreal scale, QFont::Weight weight = QFont::Normal)
{
    QFont font = widget->font();
    font.setPointSizeF(basePointSize() * scale);
    font.setWeight(weight);
    widget->setFont(font);
}

// Labels draw with the WindowText role and edit fields with Text, so both are set. Working on a
// copy of the widget's palette leaves its other roles as they are.
void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

QPushButton* borderless(const QString& title, QWidget* parent)
{
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // In a dialog an auto-default button would take over the default role as soon as it has the
    // focus; a secondary action should not.
    button->setAutoDefault(false);
    return button;
}

QProgressBar* spinner(QWidget* parent)
{
    auto* bar = new QProgressBar(parent);
    // An empty range from 0 to 0 turns the bar into a busy indicator without a percentage.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedSize(56, 6);
    bar->setObjectName(QStringLiteral("progress"));
    return bar;
}

// A title over its explanation.
QWidget* header(const QString& title, const QString& text, QWidget* parent)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 6);
    column->setSpacing(8);
    auto* titleLabel = plainLabel(title, box);
    // showStep looks titles up by this object name to name the page for a screen reader. The
    // account and sign-in pages hold two headers each, so the name is not unique within a page.
    titleLabel->setObjectName(QStringLiteral("stepTitle"));
    setFontScale(titleLabel, 2.4, QFont::Bold);
    titleLabel->setWordWrap(true);
    auto* textLabel = plainLabel(text, box);
    textLabel->setWordWrap(true);
    setFontScale(textLabel, 1.25);
    setTextColor(textLabel, Theme::secondaryText());
    column->addWidget(titleLabel);
    column->addWidget(textLabel);
    return box;
}

// The first control of `page` that Tab reaches.
QWidget* firstControl(QWidget* page)
{
    // The focus chain is a ring through the whole window, so the walk ends when it is back at the
    // page, and widgets of other pages met on the way are passed over. Visibility is asked
    // relative to the page, which also works before the window itself is shown.
    for (QWidget* next = page->nextInFocusChain(); next && next != page; next = next->nextInFocusChain()) {
        if (page->isAncestorOf(next) && next->isVisibleTo(page) && next->isEnabled()
            && (next->focusPolicy() & Qt::TabFocus) == Qt::TabFocus)
            return next;
    }
    // Nothing on the page takes Tab, as on the pair page while it has no view; showStep then
    // focuses the page itself.
    return nullptr;
}

// Enter on the number pad carries the keypad modifier, which is therefore ignored. Any other
// modifier makes this false, so Shift+Return goes on to the focused widget as an ordinary key.
bool returnKey(const QKeyEvent* event)
{
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        && !(event->modifiers() & ~Qt::KeypadModifier);
}

// A large selectable card: symbol tile, title and text, a check or chevron.
class ChoiceCard : public QAbstractButton {
public:
    ChoiceCard(const QString& symbol, const QString& title, const QString& text, QWidget* parent)
        : QAbstractButton(parent)
        , m_symbol(symbol)
        , m_text(text)
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        // With a fixed vertical policy the card keeps the 78 pixels of its size hint and grows
        // only in width, so each text has a single line.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(title);
        setAccessibleDescription(text);
    }
    // One of a choice of one (where the documents live): it reads as a
    // radio button, and the arrow keys move between the choices. `chosen`
    // runs however the user checks it: a click, a key, or a screen reader's
    // toggle action, which checks the button without clicking it.
    void makeChoice(std::function<void()> chosen)
    {
        setCheckable(true);
        // Exclusivity holds among buttons with the same parent; the two server cards exclude each
        // other because both are children of the server page.
        setAutoExclusive(true);
        connect(this, &QAbstractButton::toggled, this, [this, chosen = std::move(chosen)](bool on) {
            // Unchecking is ignored, since the newly checked card reports for both. The syncing
            // flag keeps a change made by setSelected from being sent back to the flow as if the
            // user had chosen.
            if (on && !m_syncing)
                chosen();
        });
    }
    // Brings two separate states into line with the flow: the button's checked state, which
    // choices have, and the painted selection, which every card has. On a card that is no choice
    // only the highlight changes.
    void setSelected(bool selected)
    {
        if (isCheckable()) {
            // The flow may clear every choice, which an exclusive button refuses.
            m_syncing = true;
            // While exclusivity is off, checking this card does not uncheck its sibling either, so
            // the caller has to set both cards, as refresh does.
            setAutoExclusive(false);
            setChecked(selected);
            setAutoExclusive(true);
            m_syncing = false;
        }
        // Tested only after the checked state was set. A click checks the card before the flow has
        // agreed; should the flow keep the other choice, the painted state has not changed here,
        // yet the check mark of the button had to be taken back.
        if (m_selected == selected)
            return;
        m_selected = selected;
        update();
    }
    bool isSelected() const { return m_selected; }
    // Why the card cannot be chosen, in place of its text and at full
    // strength, also for a screen reader; none gives the text back.
    void setReason(const std::optional<QString>& reason)
    {
        // refresh passes the reason again at each change of the flow; stopping here spares a
        // repaint and a fresh description for the screen reader when nothing is new.
        if (m_reason == reason)
            return;
        m_reason = reason;
        setAccessibleDescription(reason.value_or(m_text));
        update();
    }
    // The height is the symbol tile of 46 with 16 above and below, 78 in all, the same as in the
    // minimum below.
    QSize sizeHint() const override { return {420, 16 + 46 + 16}; }
    QSize minimumSizeHint() const override { return {240, 78}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // This opacity holds for all that follows until it is changed again: a disabled card is
        // dimmed as a whole, except for the line that tells why, which is drawn at full strength
        // further down.
        if (!isEnabled())
            painter.setOpacity(0.45);
        // The border is drawn centred on its path, so half of its width lies outside; the inset of
        // 1 keeps the widest pen, 1.5, from being cut at the widget's edge.
        const QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
        const QPainterPath shape = Theme::continuousRoundedRect(frame, 16);
        const bool hover = underMouse() && isEnabled();
        painter.fillPath(shape, QColor(255, 255, 255, hover ? 200 : 160));
        if (m_selected)
            painter.setPen(QPen(QBrush(Theme::accent(frame)), 1.5));
        else
            painter.setPen(QPen(QColor(0, 0, 0, hover ? 40 : 22), 1));
        painter.drawPath(shape);
        if (hasFocus())
            Theme::paintFocusRing(&painter, Theme::continuousRoundedRect(frame.adjusted(1.5, 1.5, -1.5, -1.5), 14.5));

        // At the usual height of 78 the tile starts at 16 from the top, as it does from the left.
        const QRectF tile(16, (height() - 46) / 2.0, 46, 46);
        const QPainterPath tileShape = Theme::continuousRoundedRect(tile, 12);
        if (m_selected) {
            painter.fillPath(tileShape, Theme::accent(tile));
            // Taking 11 from each side of the 46 tile leaves a square of 24, the size the symbol
            // is rendered in, so it is not scaled on the way.
            painter.drawPixmap(tile.adjusted(11, 11, -11, -11).toRect(),
                Icons::pixmap(m_symbol, 24, QBrush(Qt::white), devicePixelRatioF()));
        } else {
            painter.fillPath(tileShape, QColor(0, 0, 0, 12));
            // The symbol is coloured within its own pixmap, so the gradient spans 0 to 24 there
            // and not the tile's place on the card.
            QLinearGradient accent = Theme::accent(QRectF(0, 0, 24, 24));
            painter.drawPixmap(tile.adjusted(11, 11, -11, -11).toRect(),
                Icons::pixmap(m_symbol, 24, QBrush(accent), devicePixelRatioF()));
        }

        const qreal textLeft = tile.right() + 16;
        // What is left beside the tile after a gap of 16, the mark of 22 and the right margin of
        // 16. At a width of 420 the text starts at 78 and has 288; at the minimum of 240 it has
        // 108, and longer text is elided.
        const qreal textWidth = width() - textLeft - 16 - 22 - 16;
        QFont titleFont = font();
        titleFont.setWeight(QFont::DemiBold);
        titleFont.setPointSizeF(basePointSize() * 1.1);
        QFont textFont = font();
        textFont.setPointSizeF(basePointSize() * 0.95);
        const QFontMetricsF titleMetrics(titleFont);
        const QFontMetricsF textMetrics(textFont);
        // Title, a gap of 3 and one line of text are centred as one block, so a larger application
        // font keeps the block in the middle.
        const qreal block = titleMetrics.height() + 3 + textMetrics.height();
        const qreal top = (height() - block) / 2;
        painter.setFont(titleFont);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(textLeft, top, textWidth, titleMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
            titleMetrics.elidedText(text(), Qt::ElideRight, textWidth));
        painter.setFont(textFont);
        painter.setPen(Theme::secondaryText());
        // On a disabled card with a reason, such as account creation on a server that takes none,
        // the title before this is drawn at 0.45, the reason at 1, and the mark after it at 0.45
        // again.
        if (m_reason)
            painter.setOpacity(1);
        painter.drawText(QRectF(textLeft, top + titleMetrics.height() + 3, textWidth, textMetrics.height()),
            Qt::AlignLeft | Qt::AlignVCenter, textMetrics.elidedText(m_reason.value_or(m_text), Qt::ElideRight, textWidth));
        if (!isEnabled())
            painter.setOpacity(0.45);

        // Both marks share this square of 22 at the right edge; the chevron is inset by 3 and so
        // ends up 16 wide, smaller than the check mark.
        const QRectF mark(width() - 16 - 22, (height() - 22) / 2.0, 22, 22);
        if (m_selected)
            Icons::icon(QStringLiteral("checkmark.circle.fill"), Theme::teal()).paint(&painter, mark.toRect());
        else
            Icons::icon(QStringLiteral("chevron.right"), withAlpha(Theme::secondaryText(), 0.6))
                .paint(&painter, mark.adjusted(3, 3, -3, -3).toRect());
    }
    void enterEvent(QEnterEvent* event) override
    {
        QAbstractButton::enterEvent(event);
        // The fill and the border depend on underMouse, which paintEvent reads only when it runs,
        // so crossing the card's edge has to ask for a repaint.
        update();
    }
    void leaveEvent(QEvent* event) override
    {
        QAbstractButton::leaveEvent(event);
        update();
    }
    // Return acts on a card that does something, as Space does; on a choice
    // it goes on to the step's default button.
    void keyPressEvent(QKeyEvent* event) override
    {
        // A checkable card passes Return on to the base class, from where it can reach the view's
        // handler and press the step's default button. Return with a modifier is passed on as
        // well.
        if (!isCheckable() && isEnabled() && returnKey(event)) {
            click();
            // The key is used up here. If it travelled on, the view's own handler would find this
            // card focused and click it a second time.
            event->accept();
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

private:
    QString m_symbol;
    QString m_text;
    // Set while the card cannot be chosen; empty means that the normal text shows.
    std::optional<QString> m_reason;
    // The highlight last given by setSelected. It can differ from the button's checked state for a
    // moment after a click, until the flow has answered.
    bool m_selected = false;
    // True only inside setSelected, where it silences the callback given to makeChoice.
    bool m_syncing = false;
};

// A symbol and a text in one colour.
class StatusLabel : public QWidget {
public:
    explicit StatusLabel(QWidget* parent)
        : QWidget(parent)
    {
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        m_icon = new QLabel(this);
        m_icon->setFixedSize(16, 16);
        m_text = plainLabel(QString(), this);
        m_text->setObjectName(QStringLiteral("statusText"));
        m_text->setWordWrap(true);
        // Both parts are aligned to the top, so the symbol stays beside the first line when a long
        // message wraps.
        row->addWidget(m_icon, 0, Qt::AlignTop);
        row->addWidget(m_text, 1, Qt::AlignTop);
    }
    // Showing is part of displaying, and callers hide the label with setVisible when there is
    // nothing to say. The old text remains while it is hidden, so text() alone does not tell
    // whether a message is on screen.
    void display(const QString& symbol, const QString& text, const QColor& color)
    {
        m_icon->setPixmap(Icons::icon(symbol, color).pixmap(16, 16));
        m_text->setText(text);
        setTextColor(m_text, color);
        setVisible(true);
    }
    QString text() const { return m_text->text(); }

private:
    QLabel* m_icon;
    QLabel* m_text;
};

// The key field's rounded box; its border says whether the key reads.
class KeyFieldFrame : public QWidget {
public:
    explicit KeyFieldFrame(QWidget* parent)
        : QWidget(parent)
    {
    }
    void setBorder(const QColor& color)
    {
        m_border = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The inset is half of the 1.5 pen, so the whole border lies inside the widget.
        const QRectF frame = QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75);
        const QPainterPath shape = Theme::continuousRoundedRect(frame, 12);
        painter.fillPath(shape, QColor(255, 255, 255, 170));
        painter.setPen(QPen(m_border, 1.5));
        painter.drawPath(shape);
    }

private:
    // The neutral border; refresh returns to the same colour while there is no parse result for
    // the key field.
    QColor m_border = QColor(0, 0, 0, 30);
};

QString quotaText(qint64 bytes)
{
    return Formatters::dataSize(bytes);
}

QString registrationWord(const QString& registration)
{
    if (registration == QLatin1String("open"))
        return QStringLiteral("offen");
    if (registration == QLatin1String("invite"))
        return QStringLiteral("mit Einladung");
    // Any other word, an empty one included, reads as closed.
    return QStringLiteral("geschlossen");
}

// The steps, as high as the one shown. A plain stack's height for a width
// is that of its tallest step, shown or not, and the layouts above ask the
// stack's layout, not the stack.
class StepLayout final : public QStackedLayout {
public:
    using QStackedLayout::QStackedLayout;
    // Asks only the current step. A step with wrapping text answers for the given width, another
    // gives the height of its size hint.
    int heightForWidth(int width) const override
    {
        QLayoutItem* shown = itemAt(currentIndex());
        // An empty stack has no current index; -1 is the layout's way of saying that it has no
        // height for a width.
        if (!shown)
            return -1;
        return shown->hasHeightForWidth() ? shown->heightForWidth(width) : shown->sizeHint().height();
    }
};

// Each step keeps room around its content for the shadows of its primary
// buttons, which the step's edge would otherwise cut.
constexpr int pageSides = 8;
constexpr int pageBottom = 14;

// The spacers at the sides have a stretch of 1 against 100, so the content takes nearly the whole
// width until it reaches its maximum, and only then do the sides grow evenly. In 720 pixels the
// content gets its 636 and each side 42. Adding the content to the row also makes the holder its
// parent.
QWidget* centredColumn(QWidget* content, QWidget* parent)
{
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    // The pages' side margins are inside this width: 636 less 8 on each side leaves 620 for the
    // controls.
    content->setMaximumWidth(620 + 2 * pageSides);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(content, 100);
    row->addStretch(1);
    return holder;
}

} // namespace

// Plain pointers into the widget tree. Qt's parents own the widgets, and this struct owns none of
// them, so code that deletes one, as refresh does with the card, the grid and the pairing view,
// has to set its pointer anew as well.
struct OnboardingView::Ui {
    AuroraBackground* background = nullptr;
    QWidget* steps = nullptr;
    QStackedLayout* stepLayout = nullptr;
    // Indexed by the number of the step. The constructor also reaches the pages by literal index,
    // so the steps must keep the order welcome, server, account, recovery key, sign-in, pair.
    QWidget* pages[6] = {};
    // server
    ChoiceCard* official = nullptr;
    ChoiceCard* custom = nullptr;
    QWidget* addressRow = nullptr;
    QLineEdit* address = nullptr;
    AsyncButton* checkButton = nullptr;
    QWidget* serverCardHolder = nullptr;
    QVBoxLayout* serverCardLayout = nullptr;
    // Null while no server information is shown; otherwise the card that was built from shownInfo.
    QWidget* shownCard = nullptr;
    // Kept to compare with the flow's information, so that the card is rebuilt only when the
    // server's answer differs and not at each refresh.
    std::optional<ServerInfo> shownInfo;
    StatusLabel* serverError = nullptr;
    QProgressBar* checking = nullptr;
    AsyncButton* continueButton = nullptr;
    // account
    QWidget* hostedBlock = nullptr;
    // Stands on the same page as hostedBlock; refresh shows exactly one of the two.
    QWidget* plainBlock = nullptr;
    StatusLabel* signedIn = nullptr;
    ChoiceCard* hostedChoice = nullptr;
    QWidget* browserWaiting = nullptr;
    ChoiceCard* retryCreate = nullptr;
    ChoiceCard* hostedKey = nullptr;
    ChoiceCard* createChoice = nullptr;
    QLineEdit* invite = nullptr;
    ChoiceCard* existingChoice = nullptr;
    QProgressBar* accountWorking = nullptr;
    // welcome
    QPushButton* start = nullptr;
    // recovery key
    QWidget* keyHolder = nullptr;
    QVBoxLayout* keyLayout = nullptr;
    // Exists only while the flow holds a created key. It is replaced when that key changes.
    RecoveryKeyGrid* grid = nullptr;
    QWidget* keyActions = nullptr;
    QCheckBox* confirmed = nullptr;
    QPushButton* open = nullptr;
    // sign-in
    QWidget* pairHead = nullptr;
    QPushButton* pairButton = nullptr;
    QWidget* plainHead = nullptr;
    KeyFieldFrame* keyFrame = nullptr;
    QPlainTextEdit* keyField = nullptr;
    StatusLabel* keyStatus = nullptr;
    QProgressBar* signInWorking = nullptr;
    AsyncButton* signInButton = nullptr;
    // pair
    QVBoxLayout* pairLayout = nullptr;
    // Exists only during the pair step. It is null outside it, and also inside it while the
    // server, the user token or the scheduler is lacking.
    QWidget* pairView = nullptr;
};

// Holds for every view in the process and is read at the next refresh. A pairing screen already on
// display stays the one it is until its step is left.
void OnboardingView::setPairingViewFactory(PairingViewFactory factory)
{
    pairingFactory() = std::move(factory);
}

// The order matters: the pages come first, then the connections to the flow, then a first refresh
// that fills them, and last the hand-over to the scroll area. The flow is a child of this view and
// goes with it, and so do the connections that use it as their context.
OnboardingView::OnboardingView(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_flow(new OnboardingFlow(model, this))
    , m_ui(std::make_unique<Ui>())
{
    setObjectName(QStringLiteral("onboardingView"));
    Ui& ui = *m_ui;
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    ui.background = new AuroraBackground(this);
    outer->addWidget(ui.background);
    // A step taller than a small window scrolls instead of being cut.
    auto* backgroundLayout = new QVBoxLayout(ui.background);
    backgroundLayout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(ui.background);
    scroll->setObjectName(QStringLiteral("onboardingScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so text wraps in a narrow window; with the
    // horizontal bar switched off nothing could be reached by scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Only a frame: Tab goes to the step's controls, and brings them into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    backgroundLayout->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* frame = new QVBoxLayout(content);
    // 48 around the step, less the room each page keeps for its buttons' shadows.
    frame->setContentsMargins(48 - pageSides, 48, 48 - pageSides, 48 - pageBottom);
    ui.steps = new QWidget(content);
    ui.steps->setObjectName(QStringLiteral("onboardingSteps"));
    ui.stepLayout = new StepLayout(ui.steps);
    // The stretches above and below centre a short step in a tall window. They shrink to nothing
    // once the step needs the full height, and then the area scrolls.
    frame->addStretch(1);
    frame->addWidget(centredColumn(ui.steps, content));
    frame->addStretch(1);

    // Makes an empty page, enters it at its step's index and in the stack, and returns its column
    // for the block to fill. A block has to call this before it reads its entry in the page array.
    auto page = [&](OnboardingFlow::Step step, int spacing) {
        auto* widget = new QWidget(ui.steps);
        auto* column = new QVBoxLayout(widget);
        column->setContentsMargins(pageSides, 0, pageSides, pageBottom);
        column->setSpacing(spacing);
        ui.pages[int(step)] = widget;
        // Named by its title when shown, so a screen reader says where the focus went.
        Accessibility::setRole(widget, QAccessible::Grouping);
        // The first widget added becomes the stack's current one. When the flow starts on the
        // welcome step, the first showStep therefore finds its page in place and neither moves the
        // focus nor fades.
        ui.stepLayout->addWidget(widget);
        return column;
    };

    // Welcome.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::welcome, 26);
        QWidget* w = ui.pages[0];
        column->addWidget(new KestrovalenMark(104, w), 0, Qt::AlignHCenter);
        auto* titles = new QVBoxLayout;
        titles->setSpacing(10);
        auto* title = plainLabel(QStringLiteral("Kestrovalen"), w);
        setFontScale(title, 4.2, QFont::Bold);
        title->setAlignment(Qt::AlignCenter);
        auto* claim = plainLabel(QStringLiteral("Deine wichtigsten Dokumente. Verschlüsselt, geordnet, deins."), w);
        setFontScale(claim, 1.3);
        setTextColor(claim, Theme::secondaryText());
        claim->setAlignment(Qt::AlignCenter);
        claim->setWordWrap(true);
        titles->addWidget(title);
        titles->addWidget(claim);
        column->addLayout(titles);
        auto* features = new QHBoxLayout;
        features->setSpacing(14);
        const struct {
            const char* symbol;
            const char* title;
            const char* text;
        } cards[] = {
            {"lock.shield", "Ende-zu-Ende", "Verschlüsselt auf deinem Computer, bevor etwas hochgeladen wird."},
            {"scanner", "Direkt scannen", "Scanner anschließen, Knopf drücken, fertig."},
            {"chart.xyaxis.line", "Versteht Zahlen", "Lohnabrechnungen werden automatisch ausgelesen."},
        };
        // The texts are UTF-8 bytes in the source, hence fromUtf8 below; read as Latin-1, the
        // umlauts and the sharp s would each fall apart into two characters.
        for (const auto& feature : cards) {
            auto* card = new Card(18, w);
            auto* icon = new QLabel(card);
            QLinearGradient accent = Theme::accent(QRectF(0, 0, 26, 26));
            icon->setPixmap(Icons::pixmap(QString::fromUtf8(feature.symbol), 26, QBrush(accent), devicePixelRatioF()));
            auto* name = plainLabel(QString::fromUtf8(feature.title), card);
            setFontScale(name, 1.1, QFont::DemiBold);
            auto* text = plainLabel(QString::fromUtf8(feature.text), card);
            text->setWordWrap(true);
            setFontScale(text, 0.95);
            setTextColor(text, Theme::secondaryText());
            card->contentLayout()->setSpacing(8);
            card->contentLayout()->addWidget(icon);
            card->contentLayout()->addWidget(name);
            card->contentLayout()->addWidget(text);
            // The cards in the row share the height of the tallest; this stretch takes the
            // surplus, so symbol and text stay at the top.
            card->contentLayout()->addStretch(1);
            features->addWidget(card, 1);
        }
        column->addSpacing(8);
        column->addLayout(features);
        auto* start = new QPushButton(QStringLiteral("Loslegen"), w);
        ui.start = start;
        start->setObjectName(QStringLiteral("startButton"));
        PrimaryButtonStyle::apply(start);
        start->setDefault(true);
        column->addSpacing(10);
        column->addWidget(start, 0, Qt::AlignHCenter);
        connect(start, &QPushButton::clicked, m_flow, [this] { m_flow->setStep(OnboardingFlow::Step::server); });
    }

    // Server.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::server, 18);
        QWidget* w = ui.pages[1];
        column->addWidget(header(QStringLiteral("Wo sollen deine Dokumente liegen?"),
            QStringLiteral("Beides ist Ende-zu-Ende verschlüsselt. Der Server sieht nur Chiffretext."), w));
        ui.official = new ChoiceCard(QStringLiteral("cloud.fill"), QStringLiteral("Kestrovalen Cloud"),
            QStringLiteral("Wir betreiben den Server. Du musst dich um nichts kümmern."), w);
        ui.official->setObjectName(QStringLiteral("officialChoice"));
        ui.custom = new ChoiceCard(QStringLiteral("server.rack"), QStringLiteral("Eigener Server"),
            QStringLiteral("Dein NAS, Homeserver oder VPS. Ein Binary, eine Minute Setup."), w);
        ui.custom->setObjectName(QStringLiteral("customChoice"));
        ui.official->makeChoice([this] { m_flow->chooseServer(true); });
        // The choice is passed on before the focus moves, because the address row is visible only
        // while the flow says that the server is the user's own.
        ui.custom->makeChoice([this] {
            m_flow->chooseServer(false);
            m_ui->address->setFocus();
        });
        column->addWidget(ui.official);
        column->addWidget(ui.custom);

        ui.addressRow = new QWidget(w);
        auto* addressRow = new QHBoxLayout(ui.addressRow);
        addressRow->setContentsMargins(0, 0, 0, 0);
        ui.address = new QLineEdit(ui.addressRow);
        ui.address->setObjectName(QStringLiteral("serverAddress"));
        ui.address->setPlaceholderText(QStringLiteral("https://nas.example.org:8787"));
        ui.address->setAccessibleName(QStringLiteral("Server-Adresse"));
        ui.address->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        ui.address->setMinimumHeight(32);
        // The button runs a function that returns a future and reports through isRunning that it
        // is still at work; refresh relies on that to leave its enabled state alone meanwhile.
        ui.checkButton = new AsyncButton(QStringLiteral("Prüfen"), [this] { return m_flow->check(); }, ui.addressRow);
        ui.checkButton->setObjectName(QStringLiteral("checkButton"));
        ui.checkButton->setAutoDefault(false);
        addressRow->addWidget(ui.address, 1);
        addressRow->addWidget(ui.checkButton);
        column->addWidget(ui.addressRow);
        // textEdited is sent only for the user's own edits, so the setText in refresh does not
        // come back to the flow as typing.
        connect(ui.address, &QLineEdit::textEdited, m_flow, &OnboardingFlow::setCustomURL);
        // Return here checks the typed server and goes no further (eventFilter).
        ui.address->installEventFilter(this);

        ui.serverCardHolder = new QWidget(w);
        ui.serverCardLayout = new QVBoxLayout(ui.serverCardHolder);
        ui.serverCardLayout->setContentsMargins(0, 0, 0, 0);
        column->addWidget(ui.serverCardHolder);
        ui.serverError = new StatusLabel(w);
        ui.serverError->setObjectName(QStringLiteral("serverError"));
        Accessibility::setNotification(ui.serverError);
        column->addWidget(ui.serverError);

        auto* bottom = new QHBoxLayout;
        auto* back = borderless(QStringLiteral("Zurück"), w);
        back->setObjectName(QStringLiteral("serverBack"));
        connect(back, &QPushButton::clicked, m_flow, [this] { m_flow->setStep(OnboardingFlow::Step::welcome); });
        ui.checking = spinner(w);
        ui.continueButton
            = new AsyncButton(QStringLiteral("Weiter"), [this] { return m_flow->continueFromServer(); }, w);
        ui.continueButton->setObjectName(QStringLiteral("continueButton"));
        PrimaryButtonStyle::apply(ui.continueButton);
        ui.continueButton->setDefault(true);
        bottom->addWidget(back);
        bottom->addStretch(1);
        bottom->addWidget(ui.checking);
        bottom->addWidget(ui.continueButton);
        column->addLayout(bottom);
    }

    // Account.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::account, 18);
        QWidget* w = ui.pages[2];
        ui.hostedBlock = new QWidget(w);
        auto* hosted = new QVBoxLayout(ui.hostedBlock);
        hosted->setContentsMargins(0, 0, 0, 0);
        hosted->setSpacing(18);
        hosted->addWidget(header(QStringLiteral("Mit Kestrovalen-Konto anmelden"),
            QStringLiteral("Dein Kestrovalen-Konto regelt Anmeldung, Geräte und Tarif. Deine Dokumente öffnet weiter "
                           "nur dein Notfallschlüssel."),
            ui.hostedBlock));
        ui.signedIn = new StatusLabel(ui.hostedBlock);
        ui.signedIn->setObjectName(QStringLiteral("signedInLabel"));
        hosted->addWidget(ui.signedIn);
        ui.hostedChoice = new ChoiceCard(QStringLiteral("person.crop.circle.badge.checkmark"),
            QStringLiteral("Anmelden oder Konto anlegen"), QStringLiteral("Im Browser-Fenster, mit Passkey oder Passwort."),
            ui.hostedBlock);
        ui.hostedChoice->setObjectName(QStringLiteral("hostedChoice"));
        // Only the highlight and the check mark: this card is not a choice and has no checked
        // state. refresh never changes this, so it stays selected.
        ui.hostedChoice->setSelected(true);
        hosted->addWidget(ui.hostedChoice);
        connect(ui.hostedChoice, &QAbstractButton::clicked, m_flow,
            [this] { (void)m_flow->signInWithKestrovalenAccount(); });
        // While the browser is open: what happens, and a way out.
        ui.browserWaiting = new Card(14, ui.hostedBlock);
        ui.browserWaiting->setObjectName(QStringLiteral("browserWaiting"));
        {
            auto* row = new QHBoxLayout;
            auto* text = plainLabel(
                QStringLiteral("Die Anmeldung läuft im Browser. Kehre danach hierher zurück."), ui.browserWaiting);
            text->setWordWrap(true);
            auto* cancel = new QPushButton(QStringLiteral("Abbrechen"), ui.browserWaiting);
            cancel->setObjectName(QStringLiteral("cancelBrowser"));
            cancel->setAutoDefault(false);
            // Connected once, to the object the flow hands out now. It has to be the same one that
            // refresh later asks whether it is waiting, or the button would cancel nothing.
            connect(cancel, &QPushButton::clicked, m_flow->accountSignIn(), &KestrovalenAccountSignIn::cancel);
            row->addWidget(spinner(ui.browserWaiting));
            row->addWidget(text, 1);
            row->addWidget(cancel);
            // The field is a plain widget pointer, but it was given a Card just above, so the cast
            // holds.
            static_cast<Card*>(ui.browserWaiting)->contentLayout()->addLayout(row);
        }
        hosted->addWidget(ui.browserWaiting);
        ui.retryCreate = new ChoiceCard(QStringLiteral("arrow.clockwise"), QStringLiteral("Erneut versuchen"),
            QStringLiteral("Das Konto für deine Dokumente noch einmal anlegen."), ui.hostedBlock);
        ui.retryCreate->setObjectName(QStringLiteral("retryCreate"));
        // The same call as for a new account on a server without hosted sign-in; refresh offers it
        // only after a creation has failed.
        connect(ui.retryCreate, &QAbstractButton::clicked, m_flow, [this] { (void)m_flow->create(); });
        hosted->addWidget(ui.retryCreate);
        ui.hostedKey = new ChoiceCard(QStringLiteral("key.horizontal.fill"), QStringLiteral("Weiter zur Anmeldung"),
            QStringLiteral("Mit deinem Notfallschlüssel oder einem anderen Gerät."), ui.hostedBlock);
        ui.hostedKey->setObjectName(QStringLiteral("hostedKey"));
        connect(ui.hostedKey, &QAbstractButton::clicked, m_flow,
            [this] { m_flow->setStep(OnboardingFlow::Step::signIn); });
        hosted->addWidget(ui.hostedKey);
        column->addWidget(ui.hostedBlock);

        ui.plainBlock = new QWidget(w);
        auto* plain = new QVBoxLayout(ui.plainBlock);
        plain->setContentsMargins(0, 0, 0, 0);
        plain->setSpacing(18);
        plain->addWidget(header(QStringLiteral("Neu hier?"),
            QStringLiteral("Kestrovalen braucht kein Passwort. Dein Konto hängt an einem Notfallschlüssel, den nur du "
                           "hast."),
            ui.plainBlock));
        ui.createChoice = new ChoiceCard(QStringLiteral("sparkles"), QStringLiteral("Neues Konto erstellen"),
            QStringLiteral("Kestrovalen erzeugt deinen Notfallschlüssel auf diesem Computer."), ui.plainBlock);
        ui.createChoice->setObjectName(QStringLiteral("createChoice"));
        connect(ui.createChoice, &QAbstractButton::clicked, m_flow, [this] { (void)m_flow->create(); });
        plain->addWidget(ui.createChoice);
        ui.invite = new QLineEdit(ui.plainBlock);
        ui.invite->setObjectName(QStringLiteral("inviteField"));
        ui.invite->setPlaceholderText(QStringLiteral("Einladungscode"));
        ui.invite->setAccessibleName(QStringLiteral("Einladungscode"));
        ui.invite->setMinimumHeight(32);
        connect(ui.invite, &QLineEdit::textEdited, m_flow, &OnboardingFlow::setInvite);
        plain->addWidget(ui.invite);
        ui.existingChoice = new ChoiceCard(QStringLiteral("key.horizontal.fill"), QStringLiteral("Ich habe schon ein Konto"),
            QStringLiteral("Mit deinem Notfallschlüssel auf diesem Computer anmelden."), ui.plainBlock);
        ui.existingChoice->setObjectName(QStringLiteral("existingChoice"));
        connect(ui.existingChoice, &QAbstractButton::clicked, m_flow,
            [this] { m_flow->setStep(OnboardingFlow::Step::signIn); });
        plain->addWidget(ui.existingChoice);
        column->addWidget(ui.plainBlock);

        auto* bottom = new QHBoxLayout;
        auto* back = borderless(QStringLiteral("Zurück"), w);
        back->setObjectName(QStringLiteral("accountBack"));
        connect(back, &QPushButton::clicked, m_flow, [this] { m_flow->setStep(OnboardingFlow::Step::server); });
        ui.accountWorking = spinner(w);
        bottom->addWidget(back);
        bottom->addStretch(1);
        bottom->addWidget(ui.accountWorking);
        column->addLayout(bottom);
    }

    // Recovery key.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::recoveryKey, 18);
        QWidget* w = ui.pages[3];
        column->addWidget(header(QStringLiteral("Dein Notfallschlüssel"),
            QStringLiteral("Er ist der einzige Weg zu deinen Daten. Niemand kann ihn zurücksetzen, auch wir nicht. "
                           "Bewahre ihn offline auf."),
            w));
        // Empty until refresh puts a grid into it, since the key does not exist yet when the pages
        // are built.
        ui.keyHolder = new QWidget(w);
        ui.keyLayout = new QVBoxLayout(ui.keyHolder);
        ui.keyLayout->setContentsMargins(0, 0, 0, 0);
        column->addWidget(ui.keyHolder);
        ui.keyActions = new QWidget(w);
        auto* actions = new QHBoxLayout(ui.keyActions);
        actions->setContentsMargins(0, 0, 0, 0);
        actions->setSpacing(10);
        // Each call appends its button to the row, so the order of the calls below is the order on
        // screen, and the stretch after them pushes all of them to the left.
        auto action = [&](const char* name, const QString& title, const QString& symbol) {
            auto* button = new QPushButton(Icons::icon(symbol), title, ui.keyActions);
            button->setObjectName(QString::fromUtf8(name));
            button->setAutoDefault(false);
            button->setMinimumHeight(34);
            button->setIconSize(QSize(16, 16));
            actions->addWidget(button);
            return button;
        };
        QPushButton* copy = action("copyButton", QStringLiteral("Kopieren"), QStringLiteral("doc.on.doc"));
        QPushButton* save
            = action("saveKitButton", QStringLiteral("Notfall-Kit sichern"), QStringLiteral("arrow.down.doc"));
        QPushButton* print = action("printButton", QStringLiteral("Drucken"), QStringLiteral("printer"));
        actions->addStretch(1);
        column->addWidget(ui.keyActions);
        auto* kitSaved = new Notice(w);
        kitSaved->setObjectName(QStringLiteral("kitSaved"));
        column->addWidget(kitSaved);
        connect(copy, &QPushButton::clicked, this, [this] {
            // The model's clipboard clears the key after its delay, also
            // when onboarding has ended and this view is gone by then.
            if (m_flow->created() && m_model)
                m_model->clipboard().copySecret(m_flow->created()->key.displayed(), 120);
        });
        // Works only while the flow holds a created key. The dialogs come from the model's
        // services if it has any, else from an object of this view's own.
        connect(save, &QPushButton::clicked, this, [this, kitSaved] {
            if (!m_flow->created())
                return;
            Dialogs* dialogs = m_model ? m_model->services().dialogs : nullptr;
            if (!dialogs) {
                // Made at the first use and then kept. By then window() is the real top-level
                // window, whereas during construction the view may not have been placed in one
                // yet.
                if (!m_ownDialogs)
                    m_ownDialogs = std::make_unique<WidgetDialogs>(window());
                dialogs = m_ownDialogs.get();
            }
            // The kit is dated by the model's clock where there is one, and by the system's date
            // otherwise; printing does the same.
            const QDate today = (m_model && m_model->services().clock) ? m_model->services().clock->now().date()
                                                                       : QDate::currentDate();
            // The kit is the only copy of the key on paper: a failure must be seen.
            const EmergencyKit::Saved outcome = EmergencyKit::save(*dialogs, m_flow->created()->key, m_flow->server(), today);
            // There are three outcomes: a failure goes to the model's error display, a path is
            // confirmed in the notice on this page, and when neither is set nothing is said.
            if (outcome.failure)
                m_model->setError(*outcome.failure);
            else if (outcome.path)
                kitSaved->say(EmergencyKit::savedText(*outcome.path));
        });
        connect(print, &QPushButton::clicked, this, [this] {
            if (!m_flow->created())
                return;
            const QDate today = (m_model && m_model->services().clock) ? m_model->services().clock->now().date()
                                                                       : QDate::currentDate();
            EmergencyKit::print(window(), m_flow->created()->key, m_flow->server(), today);
        });
        ui.confirmed = new QCheckBox(QStringLiteral("Ich habe den Schlüssel sicher aufbewahrt."), w);
        ui.confirmed->setObjectName(QStringLiteral("confirmSaved"));
        // toggled is also sent when refresh checks the box, but then it hands the flow the value
        // the flow already has.
        connect(ui.confirmed, &QCheckBox::toggled, m_flow, &OnboardingFlow::setConfirmedSaved);
        column->addSpacing(4);
        column->addWidget(ui.confirmed);
        auto* bottom = new QHBoxLayout;
        bottom->addStretch(1);
        ui.open = new QPushButton(QStringLiteral("Kestrovalen öffnen"), w);
        ui.open->setObjectName(QStringLiteral("openButton"));
        PrimaryButtonStyle::apply(ui.open);
        ui.open->setDefault(true);
        // The confirmation is asked for again at the click, so finish is not reached without it
        // even if the button's enabled state were out of step with the flow.
        connect(ui.open, &QPushButton::clicked, this, [this] {
            if (m_flow->confirmedSaved())
                (void)m_flow->finish();
        });
        bottom->addWidget(ui.open);
        column->addLayout(bottom);
    }

    // Sign-in.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::signIn, 18);
        QWidget* w = ui.pages[4];
        // The page has two alternative heads over one shared key field: this one offers pairing
        // first, and plainHead speaks of the key alone. refresh shows exactly one of them.
        ui.pairHead = new QWidget(w);
        {
            auto* head = new QVBoxLayout(ui.pairHead);
            head->setContentsMargins(0, 0, 0, 0);
            head->setSpacing(18);
            head->addWidget(header(QStringLiteral("Diesen Computer verbinden"),
                QStringLiteral("Dein Tresor existiert schon, es fehlt nur noch der Schlüssel."), ui.pairHead));
            auto* card = new Card(16, ui.pairHead);
            card->contentLayout()->setSpacing(10);
            auto* title = plainLabel(QStringLiteral("Am einfachsten: mit einem anderen Gerät"), card);
            setFontScale(title, 1.1, QFont::DemiBold);
            auto* text = plainLabel(QStringLiteral("Auf deinem anderen Gerät oder einem anderen Computer mit Kestrovalen "
                                                   "erscheint sofort eine Anfrage. Ein Klick dort, fertig, ohne Abtippen."),
                card);
            text->setWordWrap(true);
            setTextColor(text, Theme::secondaryText());
            ui.pairButton = new QPushButton(
                Icons::icon(QStringLiteral("iphone.and.arrow.forward"), Qt::white), QStringLiteral("Mit anderem Gerät koppeln"), card);
            ui.pairButton->setObjectName(QStringLiteral("pairButton"));
            PrimaryButtonStyle::apply(ui.pairButton);
            connect(ui.pairButton, &QPushButton::clicked, m_flow, [this] { m_flow->setStep(OnboardingFlow::Step::pair); });
            card->contentLayout()->addWidget(title);
            card->contentLayout()->addWidget(text);
            card->contentLayout()->addWidget(ui.pairButton, 0, Qt::AlignLeft);
            head->addWidget(card);
            auto* orKey = plainLabel(QStringLiteral("oder mit dem Notfallschlüssel"), ui.pairHead);
            setTextColor(orKey, Theme::secondaryText());
            head->addWidget(orKey);
        }
        column->addWidget(ui.pairHead);
        ui.plainHead = header(QStringLiteral("Mit Notfallschlüssel anmelden"),
            QStringLiteral("Gib die 14 Blöcke ein. Groß- und Kleinschreibung und Bindestriche sind egal."), w);
        column->addWidget(ui.plainHead);

        ui.keyFrame = new KeyFieldFrame(w);
        auto* frameLayout = new QVBoxLayout(ui.keyFrame);
        frameLayout->setContentsMargins(14, 14, 14, 14);
        ui.keyField = new QPlainTextEdit(ui.keyFrame);
        ui.keyField->setObjectName(QStringLiteral("keyField"));
        ui.keyField->setPlaceholderText(QStringLiteral("XXXX-XXXX-XXXX-…"));
        ui.keyField->setAccessibleName(QStringLiteral("Notfallschlüssel"));
        ui.keyField->setFrameShape(QFrame::NoFrame);
        // A multi-line field would otherwise insert a tab character and hold the keyboard focus
        // inside itself.
        ui.keyField->setTabChangesFocus(true);
        // Return signs in; a pasted key may still bring its line breaks.
        ui.keyField->installEventFilter(this);
        // The viewport, the field and the style sheet are all made transparent; any one of them
        // left filled would cover the rounded box painted by the frame around the field.
        ui.keyField->viewport()->setAutoFillBackground(false);
        ui.keyField->setAutoFillBackground(false);
        ui.keyField->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
        QFont keyFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        keyFont.setPixelSize(17);
        keyFont.setWeight(QFont::Medium);
        ui.keyField->setFont(keyFont);
        // Room for three lines plus 10 for the document's margins: with a line spacing of 20 the
        // field is 70 high. It must be measured in the key's own font, which has a fixed pixel
        // size.
        const int lineHeight = QFontMetrics(keyFont).lineSpacing();
        ui.keyField->setFixedHeight(lineHeight * 3 + 10);
        frameLayout->addWidget(ui.keyField);
        column->addWidget(ui.keyFrame);
        // This signal is sent for typing, for pasting and for setPlainText alike. The paste button
        // relies on it to reach the flow, and refresh compares before it writes, or the two would
        // call each other without end.
        connect(ui.keyField, &QPlainTextEdit::textChanged, this, [this] {
            m_flow->setKeyInput(m_ui->keyField->toPlainText());
        });

        auto* pasteRow = new QHBoxLayout;
        auto* paste = borderless(QStringLiteral("Einfügen"), w);
        paste->setIcon(Icons::icon(QStringLiteral("doc.on.clipboard")));
        paste->setObjectName(QStringLiteral("pasteButton"));
        // Replaces the whole content of the field, not just the selection, and drops blanks and
        // line breaks around the clipboard's text.
        connect(paste, &QPushButton::clicked, this, [this] {
            const QString text = QGuiApplication::clipboard()->text().trimmed();
            m_ui->keyField->setPlainText(text);
        });
        ui.keyStatus = new StatusLabel(w);
        ui.keyStatus->setObjectName(QStringLiteral("keyStatus"));
        pasteRow->addWidget(paste);
        pasteRow->addStretch(1);
        pasteRow->addWidget(ui.keyStatus, 0, Qt::AlignVCenter);
        column->addLayout(pasteRow);

        auto* bottom = new QHBoxLayout;
        auto* back = borderless(QStringLiteral("Zurück"), w);
        back->setObjectName(QStringLiteral("signInBack"));
        connect(back, &QPushButton::clicked, m_flow, [this] { m_flow->setStep(OnboardingFlow::Step::account); });
        ui.signInWorking = spinner(w);
        // The key is parsed again at the press, as the text may have changed since the last
        // refresh. Without a valid key the button gets a future that is already finished, so it
        // does not stay in its running state.
        ui.signInButton = new AsyncButton(QStringLiteral("Anmelden"), [this]() -> QFuture<void> {
            const auto parsed = m_flow->parsedKey();
            if (!parsed || !parsed->key)
                return readyFuture();
            return m_flow->signIn(*parsed->key);
        }, w);
        ui.signInButton->setObjectName(QStringLiteral("signInButton"));
        PrimaryButtonStyle::apply(ui.signInButton);
        ui.signInButton->setDefault(true);
        bottom->addWidget(back);
        bottom->addStretch(1);
        bottom->addWidget(ui.signInWorking);
        bottom->addWidget(ui.signInButton);
        column->addLayout(bottom);
    }

    // Pair: the pairing screen is made when the step is entered.
    {
        QVBoxLayout* column = page(OnboardingFlow::Step::pair, 0);
        ui.pairLayout = column;
    }

    // Takes the spare height at the end of each page, so its content stays together at the top.
    // The cast holds because each page got a vertical layout when it was made.
    for (QWidget* p : ui.pages)
        static_cast<QVBoxLayout*>(p->layout())->addStretch(0);

    connect(m_flow, &OnboardingFlow::changed, this, &OnboardingView::refresh);
    // refresh leaves a running button's enabled state alone, so it has to run once more when the
    // work ends. Queued, that happens after the button has finished its own handling of the
    // change.
    for (AsyncButton* button : {ui.checkButton, ui.continueButton, ui.signInButton})
        connect(button, &AsyncButton::runningChanged, this, &OnboardingView::refresh, Qt::QueuedConnection);
    refresh();
    // Taken into the scroll area once its steps are built and the first is
    // shown, so that it is sized for that step from the start.
    scroll->setWidget(content);
    // The scroll area paints its content's ground; the aurora shows through.
    content->setAutoFillBackground(false);
}

// Defined here, where Ui is a complete type; the unique pointer to it could not be destroyed
// elsewhere.
OnboardingView::~OnboardingView() = default;

// The button that Return should press on the current step, and null on the account and pair steps,
// where no action has precedence. The button may be hidden or disabled, so callers have to check
// it.
QPushButton* OnboardingView::defaultButton() const
{
    switch (m_flow->step()) {
    case OnboardingFlow::Step::welcome:
        return m_ui->start;
    case OnboardingFlow::Step::server:
        return m_ui->continueButton;
    case OnboardingFlow::Step::recoveryKey:
        return m_ui->open;
    case OnboardingFlow::Step::signIn:
        return m_ui->signInButton;
    case OnboardingFlow::Step::account:
    case OnboardingFlow::Step::pair:
        break;
    }
    return nullptr;
}

// A default button acts on Return only inside a dialog; the first run is a
// page of the main window, so it presses its step's default itself.
void OnboardingView::pressDefault()
{
    QPushButton* button = defaultButton();
    // click() does nothing on a disabled button but does act on a hidden one, and the button that
    // opens the app is hidden while no key has been created. Hence the test for visibility.
    if (button && button->isVisible() && button->isEnabled())
        button->click();
}

bool OnboardingView::isReturn(const QKeyEvent* event)
{
    return returnKey(event);
}

// Called only for keys that the focused control has not used. A Return is accepted here even if
// there was no button to press, so it does not travel on to the widgets around this view.
void OnboardingView::keyPressEvent(QKeyEvent* event)
{
    if (isReturn(event)) {
        // Return presses the focused button, as Space does ("Prüfen"); a
        // choice or a field leaves it to the step's default.
        auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
        // Checkable buttons are left out: with the focus on the confirmation box, Return presses
        // the button that opens the app and does not toggle the box. A focused button that is
        // disabled also gives way to the default.
        if (focused && isAncestorOf(focused) && !focused->isCheckable() && focused->isEnabled())
            focused->click();
        else
            pressDefault();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

// Watches the address and the key field, which would otherwise treat Return themselves: the
// address would let it through to the default button, and the key field would insert a line break.
bool OnboardingView::eventFilter(QObject* watched, QEvent* event)
{
    // The type is tested first, as only a key press may be cast to a key event. Return with Shift
    // or another modifier is left to the field.
    if (event->type() != QEvent::KeyPress || !isReturn(static_cast<QKeyEvent*>(event)))
        return QWidget::eventFilter(watched, event);
    if (watched == m_ui->address) {
        (void)m_flow->check();
        return true;
    }
    if (watched == m_ui->keyField) {
        pressDefault();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Covers both the moving background and the fade between steps. A fade already under way runs to
// its end.
void OnboardingView::setAnimated(bool animated)
{
    m_animated = animated;
    m_ui->background->setAnimated(animated);
}

// Runs at the end of each refresh, mostly for the page already shown. It then only sets the size
// policies; focus, name and fade belong to a real change of step.
void OnboardingView::showStep(OnboardingFlow::Step step)
{
    QWidget* page = m_ui->pages[int(step)];
    // The stack is as tall as the step it shows, not as its tallest step.
    for (QWidget* each : m_ui->pages) {
        // An ignored size policy takes a page's size hint out of the stack's own hint. This is
        // done before the early return below, because the first page is current from the start and
        // would otherwise keep the height of the tallest.
        const auto policy = each == page ? QSizePolicy::Preferred : QSizePolicy::Ignored;
        if (each->sizePolicy().verticalPolicy() != policy)
            each->setSizePolicy(QSizePolicy::Preferred, policy);
    }
    // Without this the focus would jump and the fade would start again at each change of the flow,
    // for example at each character typed into the key field.
    if (m_ui->stepLayout->currentWidget() == page)
        return;
    m_ui->stepLayout->setCurrentWidget(page);
    // Tells the layouts above that the stack's height has changed with its page, so the column is
    // centred and the scroll range set anew.
    m_ui->steps->updateGeometry();
    for (const QLabel* title : page->findChildren<QLabel*>(QStringLiteral("stepTitle"))) {
        // On a page with two heads the one on display gives the name. refresh has set their
        // visibility before this call.
        if (title->isVisibleTo(page)) {
            page->setAccessibleName(title->text());
            break;
        }
    }
    // Keys go to the new step: the key field takes the typing, the new
    // recovery key is read first, elsewhere the step's default button takes
    // Return, else its first control does.
    QWidget* target = step == OnboardingFlow::Step::signIn ? static_cast<QWidget*>(m_ui->keyField)
        : step == OnboardingFlow::Step::recoveryKey        ? static_cast<QWidget*>(m_ui->grid)
                                                           : defaultButton();
    // The preferred target can be missing or out of use: the grid is null while no key exists, and
    // the button on the server step is disabled for an own server without an address. Then the
    // first control that Tab reaches takes its place.
    if (!target || !target->isVisibleTo(page) || !target->isEnabled())
        target = firstControl(page);
    if (target)
        target->setFocus(Qt::TabFocusReason);
    else
        page->setFocus();
    if (!m_animated)
        return;
    // The incoming step fades in.
    auto* effect = new QGraphicsOpacityEffect(page);
    // The page owns its effect and deletes an earlier one here, so a step that is entered again
    // during its fade starts over from transparent.
    page->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", page);
    fade->setDuration(300);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    // The effect is removed at the end because, while it is set, the whole page is drawn through
    // an offscreen image at each repaint.
    connect(fade, &QPropertyAnimation::finished, page, [page] { page->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// Writes the flow's state into all pages, the hidden ones too, and can be called at any time and
// any number of times. Setting a widget may signal back into the flow and lead here again; the
// comparisons before each write to a field or box end that after one round.
void OnboardingView::refresh()
{
    Ui& ui = *m_ui;
    const OnboardingFlow& flow = *m_flow;
    const bool working = flow.working();

    // Server step.
    ui.official->setSelected(flow.useOfficial());
    ui.custom->setSelected(!flow.useOfficial());
    ui.addressRow->setVisible(!flow.useOfficial());
    // Writing the same text again would throw the cursor to the end and empty the undo history
    // while the user is typing.
    if (ui.address->text() != flow.customURL())
        ui.address->setText(flow.customURL());
    // A running button is passed over, so its state is not changed in the middle of its work; the
    // queued runningChanged signal brings a new refresh afterwards.
    if (!ui.checkButton->isRunning())
        ui.checkButton->setEnabled(!flow.customURL().isEmpty() && !flow.checking());
    // An own server needs only an address here, not a passed check, and the hosted one needs
    // nothing but that no check is running.
    if (!ui.continueButton->isRunning())
        ui.continueButton->setEnabled(!flow.checking() && (flow.useOfficial() || !flow.customURL().isEmpty()));
    // After a failed check the button checks again before it moves on: it
    // says so, or a press that fails the same way seems to do nothing.
    ui.continueButton->setText(flow.serverError() && !flow.info() ? QStringLiteral("Erneut versuchen")
                                                                  : QStringLiteral("Weiter"));
    ui.checking->setVisible(flow.checking());
    // The card is built anew only when the information differs, which covers its arrival and its
    // loss. Rebuilt at each refresh, it would be reported to a screen reader over and over.
    if (flow.info() != ui.shownInfo) {
        // Deleting the card also takes it out of the layout, and deleting null does nothing, so
        // the first card needs no special case.
        delete ui.shownCard;
        ui.shownCard = nullptr;
        ui.shownInfo = flow.info();
        if (flow.info()) {
            const ServerInfo& info = *flow.info();
            auto* card = new Card(14, ui.serverCardHolder);
            card->setObjectName(QStringLiteral("serverCard"));
            // The result comes while the focus stays on "Prüfen": spoken as it shows.
            Accessibility::setNotification(card);
            card->contentLayout()->setSpacing(12);
            auto* row = new QHBoxLayout;
            row->setSpacing(12);
            auto* seal = new QLabel(card);
            seal->setPixmap(Icons::icon(QStringLiteral("checkmark.seal.fill"), Theme::teal()).pixmap(26, 26));
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            auto* name = plainLabel(info.name, card);
            name->setObjectName(QStringLiteral("serverName"));
            setFontScale(name, 1.1, QFont::DemiBold);
            auto* line = plainLabel(QStringLiteral("Kestrovalen ") + info.version + QStringLiteral(" · ")
                    + quotaText(info.quotaBytes) + QStringLiteral(" pro Konto · Registrierung ")
                    + registrationWord(info.registration),
                card);
            line->setObjectName(QStringLiteral("serverLine"));
            setFontScale(line, 0.85);
            setTextColor(line, Theme::secondaryText());
            texts->addWidget(name);
            texts->addWidget(line);
            row->addWidget(seal);
            row->addLayout(texts, 1);
            card->contentLayout()->addLayout(row);
            // The row of figures appears only if the server sent any. It gets the present time
            // from outside, taken from the model's clock where there is one.
            if (info.stats) {
                const QDateTime now = (m_model && m_model->services().clock) ? m_model->services().clock->now()
                                                                            : QDateTime::currentDateTime();
                card->contentLayout()->addWidget(new ServerStatsRow(*info.stats, now, card));
            }
            ui.serverCardLayout->addWidget(card);
            ui.shownCard = card;
        }
    }
    ui.serverCardHolder->setVisible(flow.info().has_value());
    if (flow.serverError()) {
        // Has to be worked out before display overwrites the text and shows the label. It is true
        // only for a message that replaces another one on screen; the same message again stays
        // silent, and so does a first one here.
        const bool changed = ui.serverError->isVisible() && ui.serverError->text() != *flow.serverError();
        ui.serverError->display(QStringLiteral("exclamationmark.triangle.fill"), *flow.serverError(), Theme::rose());
        if (changed)
            Accessibility::announce(ui.serverError);
    } else
        ui.serverError->setVisible(false);

    // Account step.
    const bool hosted = flow.info() && flow.info()->accounts.value_or(false);
    const bool waiting = flow.accountSignIn()->isWaiting();
    // Hosted sign-in needs a server that says it has accounts. No server information, or
    // information that leaves this open, counts as no, and the page then offers a new account or
    // the key.
    ui.hostedBlock->setVisible(hosted);
    ui.plainBlock->setVisible(!hosted);
    const auto& user = flow.kestrovalenUser();
    ui.signedIn->setVisible(user.has_value());
    if (user)
        ui.signedIn->display(QStringLiteral("checkmark.seal.fill"), QStringLiteral("Angemeldet als ") + user->email,
            Theme::teal());
    // Gives way to the waiting card while the browser is open and to the signed-in label once
    // there is a user, so at most one of the two cards is visible.
    ui.hostedChoice->setVisible(!user && !waiting);
    ui.hostedChoice->setEnabled(!working);
    ui.browserWaiting->setVisible(waiting);
    // Ways forward once a hosted user is signed in: the creation again after
    // it failed, or the sign-in step for an existing archive.
    ui.retryCreate->setVisible(user && !user->vaultId && flow.userToken() && flow.creationFailed() && !working);
    // Needs a vault id, whereas the retry card above needs there to be none, so the two never show
    // together. A user without a vault whose creation has not failed sees neither.
    ui.hostedKey->setVisible(user && user->vaultId.has_value());
    const bool closed = flow.info() && flow.info()->registration == QLatin1String("closed");
    // Only the exact word closes the card. While nothing is known of the server, creation stays
    // open as far as this test goes.
    ui.createChoice->setEnabled(!working && !closed);
    ui.createChoice->setReason(closed ? std::optional(QStringLiteral("Dieser Server nimmt keine neuen Konten an."))
                                      : std::nullopt);
    ui.invite->setVisible(flow.info() && flow.info()->registration == QLatin1String("invite"));
    if (ui.invite->text() != flow.invite())
        ui.invite->setText(flow.invite());
    ui.existingChoice->setEnabled(!working);
    ui.accountWorking->setVisible(working);

    // Recovery-key step.
    if (flow.created()) {
        // Compared block by block with the grid on display, so the grid, and the focus it may
        // hold, survive each refresh that does not bring another key.
        if (!ui.grid || ui.grid->blocks() != RecoveryKeyGrid::blocks(flow.created()->key.displayed())) {
            delete ui.grid;
            ui.grid = new RecoveryKeyGrid(flow.created()->key, false, ui.keyHolder);
            ui.keyLayout->addWidget(ui.grid);
        }
    } else if (ui.grid) {
        // Once the flow has no key any more, the grid is deleted and not just hidden, so the key
        // does not stay behind in a widget.
        delete ui.grid;
        ui.grid = nullptr;
    }
    ui.keyHolder->setVisible(flow.created().has_value());
    ui.keyActions->setVisible(flow.created().has_value());
    ui.confirmed->setVisible(flow.created().has_value());
    ui.open->setVisible(flow.created().has_value());
    if (ui.confirmed->isChecked() != flow.confirmedSaved())
        ui.confirmed->setChecked(flow.confirmedSaved());
    // Both follow the confirmation: until the box is checked the button cannot be pressed and does
    // not look like the default either.
    ui.open->setEnabled(flow.confirmedSaved());
    ui.open->setDefault(flow.confirmedSaved());

    // Sign-in step.
    const bool canPair = user && flow.userToken() && pairingFactory();
    // Pairing needs a signed-in user, that user's token and a factory. If one of them is lacking,
    // only the heading for the recovery key shows; the key field itself is there in both cases.
    ui.pairHead->setVisible(canPair);
    ui.plainHead->setVisible(!canPair);
    ui.pairButton->setEnabled(!working);
    // While the user types, the flow already holds the same text and nothing is written. A write
    // would set the cursor back and send textChanged, which hands the text to the flow and finds
    // both equal the next time.
    if (ui.keyField->toPlainText() != flow.keyInput())
        ui.keyField->setPlainText(flow.keyInput());
    const auto parsed = flow.parsedKey();
    // There are three states: no result, with a neutral border and no message; a key that reads,
    // in teal; and an error, in rose with the parser's own text.
    if (!parsed) {
        ui.keyFrame->setBorder(QColor(0, 0, 0, 30));
        ui.keyStatus->setVisible(false);
    } else if (parsed->key) {
        ui.keyFrame->setBorder(Theme::teal());
        ui.keyStatus->display(QStringLiteral("checkmark.circle.fill"), QStringLiteral("Schlüssel gültig"), Theme::teal());
    } else {
        ui.keyFrame->setBorder(Theme::rose());
        // The icon set may lack the first symbol, in which case the warning triangle stands in.
        ui.keyStatus->display(Icons::has(QStringLiteral("xmark.circle.fill")) ? QStringLiteral("xmark.circle.fill")
                                                                           : QStringLiteral("exclamationmark.triangle.fill"),
            parsed->error, Theme::rose());
    }
    // Needs a key that reads, so a text with an error leaves the button disabled. A running button
    // is passed over, as on the server step.
    if (!ui.signInButton->isRunning())
        ui.signInButton->setEnabled(!working && parsed && parsed->key);
    ui.signInWorking->setVisible(working);

    // Pair step.
    if (flow.step() == OnboardingFlow::Step::pair) {
        // Made once per visit to the step and only when everything it needs is there; until then
        // the page stays empty, and each later refresh tries again.
        if (!ui.pairView && flow.server() && flow.userToken() && pairingFactory()) {
            PairingHost host {*flow.server(), *flow.userToken(), flow.deviceName(),
                [this](const RecoveryKey& key) {
                    // When the sign-in with the received key has ended, the flow goes to the
                    // sign-in step, which also takes the pairing screen down, because refresh
                    // drops it outside its own step.
                    whenDone(m_flow->signIn(key), this, [this] { m_flow->setStep(OnboardingFlow::Step::signIn); });
                },
                [this] { m_flow->setStep(OnboardingFlow::Step::signIn); }, m_model->services().scheduler};
            ui.pairView = pairingFactory()(host, ui.pages[5]);
            if (ui.pairView)
                ui.pairLayout->addWidget(ui.pairView);
        }
    } else if (ui.pairView) {
        // Leaving the step can start inside the pairing screen, whose cancel callback sets the
        // flow's step and so may lead here while its own code is still running. Deleted at once,
        // it would vanish beneath that call.
        ui.pairView->deleteLater();
        // Cleared right away, although the widget lives until the event loop runs, so that
        // entering the step again makes a new screen and does not reuse the one on its way out.
        ui.pairView = nullptr;
    }

    // Comes last, because showStep picks the title and the focus from what is visible and enabled,
    // and wants the key grid to exist already on its step.
    showStep(flow.step());
}

} // namespace kestrovalen
