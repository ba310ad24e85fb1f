/*
 * Draws the sync button, the account badge and the overlays for dropping and reading files. Apart
 * from the drop overlay, which has fixed text, they follow the model: its signals run a refresh
 * that sets the accessible texts and asks for a repaint, and painting then reads the model again
 * instead of a stored copy. Wording is worked out in static functions that depend on their
 * arguments alone. Timers do no more than advance a turn counter and repaint. Sizes given in the
 * size hints repeat the margins used in painting, so the two have to be changed together.
 */
#include "app/shell/StatusViews.h"

#include "app/import/StillReading.h"
#include "app/look/Accessibility.h"
#include "app/look/ElidedLabel.h"
#include "app/look/Icons.h"
#include "app/look/Theme.h"
#include "app/model/AppModel.h"
#include "app/model/Formatters.h"
#include "app/platform/Clock.h"
#include "kit/network/ServerChoice.h"
#include "kit/storage/Vault.h"

#include <QPainter>
#include <QPainterPath>
#include <QTimerEvent>

namespace kestrovalen {

namespace {

// Builds "vor 1 Minute" for 1 and "vor 5 Minuten" for 5; the two words are UTF-8.
QString plural(qint64 n, const char* one, const char* many)
{
    return QStringLiteral("vor %1 %2").arg(n).arg(QString::fromUtf8(n == 1 ? one : many));
}

// Draws twelve strokes 30 degrees apart that grow from faint to solid. One step of `turn` moves
// the picture on by one stroke, so the solid one seems to travel round and the picture repeats
// after 12 steps. A radius of 18 gives strokes from 9.9 to 18 pixels off the centre.
void drawSpinner(QPainter& painter, const QPointF& centre, qreal radius, int turn, const QColor& color)
{
    painter.save();
    painter.translate(centre);
    painter.rotate(turn * 30.0);
    for (int i = 0; i < 12; ++i) {
        QColor c = color;
        // Dividing by 11.0 keeps the fraction real and takes the last stroke to full strength:
        // 0.15 at i = 0, 1.0 at i = 11.
        c.setAlphaF(0.15 + 0.85 * (i / 11.0));
        painter.setPen(QPen(c, radius * 0.22, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -radius * 0.55), QPointF(0, -radius));
        painter.rotate(30.0);
    }
    painter.restore();
}

} // namespace

// MARK: SyncIndicator

QString SyncIndicator::relative(const QDateTime& then, const QDateTime& now)
{
    // Negative when `then` lies after `now`, as with clocks that differ; that also reads "jetzt".
    const qint64 seconds = then.secsTo(now);
    if (seconds < 60)
        return QStringLiteral("jetzt");
    // Whole units are cut off, not rounded: 3599 seconds are 59 minutes and 7199 seconds are still
    // one hour.
    if (seconds < 3600)
        return plural(seconds / 60, "Minute", "Minuten");
    if (seconds < 86400)
        return plural(seconds / 3600, "Stunde", "Stunden");
    // Days are spans of 24 hours, not calendar days: "gestern" covers 86400 to 172799 seconds,
    // whatever midnight lies between.
    const qint64 days = seconds / 86400;
    if (days == 1)
        return QStringLiteral("gestern");
    if (days < 7)
        return plural(days, "Tag", "Tagen");
    // The limits keep each unit at 1 or more: 7 days are one week, 29 are four weeks, 30 are one
    // month and 364 are twelve months.
    if (days < 30)
        return plural(days / 7, "Woche", "Wochen");
    if (days < 365)
        return plural(days / 30, "Monat", "Monaten");
    return plural(days / 365, "Jahr", "Jahren");
}

// `stopped` outranks the state. Failures put their message in the tool tip, while the other states
// put the hint about syncing there.
SyncIndicator::Look SyncIndicator::look(const SyncState& state, const std::optional<QDateTime>& lastSync,
    qint64 pendingChanges, const QDateTime& now, bool stopped)
{
    // Not a failure to try again: the window says where the account went.
    if (stopped)
        return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("Sync angehalten"), state.message};
    const QString hint = QStringLiteral("Jetzt synchronisieren (Strg+R)");
    switch (state.which) {
    case SyncState::Case::idle:
        // Idle without a known last sync has no time to tell, so it just says that it is
        // synchronised.
        return {QStringLiteral("checkmark.icloud"),
            lastSync ? relative(*lastSync, now) : QStringLiteral("Synchronisiert"), hint};
    case SyncState::Case::syncing:
        return {QStringLiteral("arrow.triangle.2.circlepath"), QStringLiteral("Synchronisiere …"), hint};
    case SyncState::Case::offline:
        // Three waiting changes read "Offline · 3 ausstehend"; with none the number is left out.
        return {QStringLiteral("wifi.slash"),
            pendingChanges < 1 ? QStringLiteral("Offline")
                               : QStringLiteral("Offline · %1 ausstehend").arg(pendingChanges),
            hint};
    // Errors leave the switch for the return below it, which also gives the function a result
    // after the last case. Without a default label, a compiler can warn when a new state is not
    // handled.
    case SyncState::Case::error:
        break;
    }
    return {QStringLiteral("exclamationmark.triangle.fill"), QStringLiteral("Sync-Fehler"), state.message};
}

SyncIndicator::SyncIndicator(AppModel* model, QWidget* parent)
    : QAbstractButton(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("syncIndicator"));
    setCursor(Qt::PointingHandCursor);
    // Reached with Tab, while a click leaves the focus where it was.
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::clicked, this, [this] {
        // Asked at the moment of the click, so a departure that came after the last refresh still
        // counts. The result of sync() is dropped here because its outcome arrives through the
        // state signals below.
        if (stopped())
            Q_EMIT stoppedPressed();
        else
            (void)m_model->sync();
    });
    // These four signals cover the model values that look() is given, the departure by way of
    // stopped().
    connect(model, &AppModel::syncStateChanged, this, &SyncIndicator::refresh);
    connect(model, &AppModel::departureChanged, this, &SyncIndicator::refresh);
    connect(model, &AppModel::lastSyncChanged, this, &SyncIndicator::refresh);
    connect(model, &AppModel::pendingChangesChanged, this, &SyncIndicator::refresh);
    refresh();
}

bool SyncIndicator::stopped() const
{
    return m_previewStopped || m_model->departure();
}

SyncIndicator::Look SyncIndicator::current() const
{
    // The preview's message is wrapped in an error state because look() takes the reason for a
    // stop from the state's message.
    const SyncState state = m_previewStopped ? SyncState::error(*m_previewStopped) : m_model->syncState();
    return look(state, m_model->lastSync(), m_model->pendingChanges(), m_model->services().clock->now(), stopped());
}

void SyncIndicator::previewStopped(const QString& message)
{
    m_previewStopped = message;
    refresh();
}

void SyncIndicator::refresh()
{
    const bool stopped = this->stopped();
    const Look current = this->current();
    // The text is painted by hand below, but sizeHint() measures it and the button's accessibility
    // can use it.
    setText(current.title);
    setToolTip(current.toolTip);
    // Named after what it does; the state it shows is its description.
    setAccessibleName(stopped ? current.title : QStringLiteral("Jetzt synchronisieren"));
    setAccessibleDescription(stopped ? current.toolTip : current.title);
    const bool syncing = !stopped && m_model->syncState().which == SyncState::Case::syncing;
    // refresh() runs for several signals, so a running timer must not be started twice; an id of 0
    // means that none runs. At 60 ms and 36 steps, a full turn takes about 2.2 seconds.
    if (syncing && !m_turnTimer)
        m_turnTimer = startTimer(60);
    else if (!syncing && m_turnTimer) {
        killTimer(m_turnTimer);
        m_turnTimer = 0;
    }
    // The size hint follows the title, so the layout has to ask for it again.
    updateGeometry();
    update();
}

QSize SyncIndicator::sizeHint() const
{
    const int width = fontMetrics().horizontalAdvance(text());
    // Margin 10, symbol 18, gap 7, text, margin 10. A title 130 wide gives 175, one 80 wide would
    // give 125 and gets the minimum of 150, which keeps short titles from shifting the toolbar.
    return {std::max(150, 10 + 18 + 7 + width + 10), 28};
}

void SyncIndicator::timerEvent(QTimerEvent* event)
{
    // The base class runs timers of its own on this object, and they must still reach it.
    if (event->timerId() != m_turnTimer)
        return QAbstractButton::timerEvent(event);
    m_turn = (m_turn + 1) % 36;
    update();
}

void SyncIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (underMouse() || isDown()) {
        QColor fill = palette().color(QPalette::Text);
        fill.setAlphaF(isDown() ? 0.10 : 0.05);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    }
    const Look current = this->current();
    QColor tint = Theme::rose();
    // A stop is coloured as an error whatever state the model reports.
    switch (stopped() ? SyncState::Case::error : m_model->syncState().which) {
    case SyncState::Case::idle:
        tint = Theme::teal();
        break;
    case SyncState::Case::syncing:
        tint = Theme::violet();
        break;
    case SyncState::Case::offline:
        tint = Theme::amber();
        break;
    case SyncState::Case::error:
        tint = Theme::rose();
        break;
    }
    const QRectF symbolRect(10, (height() - 18) / 2.0, 18, 18);
    painter.save();
    // Moves the origin to the symbol's centre, turns, and moves it back, so that the symbol spins
    // in place; turning directly would swing it around the widget's corner.
    if (m_turnTimer) {
        painter.translate(symbolRect.center());
        painter.rotate(m_turn * 10.0);
        painter.translate(-symbolRect.center());
    }
    Icons::icon(current.symbol, tint).paint(&painter, symbolRect.toRect());
    painter.restore();
    QFont font = this->font();
    painter.setFont(font);
    painter.setPen(Theme::secondaryText());
    // Starts at 35, after margin, symbol and gap, and leaves 10 on the right, in line with
    // sizeHint().
    painter.drawText(QRectF(35, 0, width() - 45, height()), Qt::AlignLeft | Qt::AlignVCenter, current.title);
    if (hasFocus()) {
        const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath capsule;
        capsule.addRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        Theme::paintFocusRing(&painter, capsule);
    }
}

// MARK: AccountBadge

AccountBadge::AccountBadge(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("accountBadge"));
    setToolTip(QStringLiteral("Ende-zu-Ende verschlüsselt"));
    Accessibility::setRole(this, QAccessible::StaticText);
    // Runs once now and again when the vault changes. Without a vault the badge hides and keeps
    // its old description, which nobody sees then.
    const auto refresh = [this] {
        const std::shared_ptr<Vault>& vault = m_model->vault();
        setVisible(vault != nullptr);
        // What the symbol and the two lines say, for a screen reader.
        if (vault) {
            const AccountRecord& record = vault->record();
            setAccessibleName(record.serverName);
            QStringList description {
                record.server.isOfficial ? QStringLiteral("Kestrovalen Cloud") : QStringLiteral("Eigener Server")};
            // An address without a host is left out, so that no empty part stands between two
            // dots.
            if (!address(record).isEmpty())
                description << address(record);
            description << QStringLiteral("Ende-zu-Ende verschlüsselt");
            setAccessibleDescription(description.join(QStringLiteral(" · ")));
        }
        update();
    };
    connect(model, &AppModel::vaultChanged, this, refresh);
    refresh();
}

QString AccountBadge::address(const AccountRecord& record)
{
    // As the user types it on another device: the host alone loses a port.
    return record.server.url.host().isEmpty() ? QString() : record.server.typedAddress();
}

QSize AccountBadge::sizeHint() const
{
    // Outer margin 10 and padding 12 above and below, two lines and one pixel between them: a font
    // 16 high gives 77. The lines are painted in smaller fonts, so they fit.
    return {210, 10 + 12 + fontMetrics().height() * 2 + 1 + 12 + 10};
}

void AccountBadge::paintEvent(QPaintEvent*)
{
    const std::shared_ptr<Vault>& vault = m_model->vault();
    // The record belongs to the vault, so nothing below may run without one.
    if (!vault)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(10, 10, -10, -10);
    QColor fill = palette().color(QPalette::Text);
    fill.setAlphaF(0.04);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawPath(Theme::continuousRoundedRect(box, 12));

    const AccountRecord& record = vault->record();
    const QRectF inner = box.adjusted(12, 12, -12, -12);
    const QRectF symbol(inner.left(), inner.center().y() - 11, 22, 22);
    Icons::icon(record.server.isOfficial ? QStringLiteral("cloud.fill") : QStringLiteral("server.rack"),
        Theme::violet())
        .paint(&painter, symbol.toRect());
    QFont name = font();
    name.setPointSizeF(font().pointSizeF() * 0.9);
    name.setWeight(QFont::DemiBold);
    QFont host = font();
    host.setPointSizeF(font().pointSizeF() * 0.8);
    // The text gets what lies between symbol and lock. At a width of 210 it starts at 54 and the
    // lock at 176, which leaves 114 pixels once the gap of 8 is taken off.
    const qreal textLeft = symbol.right() + 10;
    const QRectF lockRect(inner.right() - 12, inner.center().y() - 6, 12, 12);
    const qreal textWidth = lockRect.left() - 8 - textLeft;
    painter.setFont(name);
    painter.setPen(palette().color(QPalette::Text));
    const QFontMetricsF nameMetrics(name);
    painter.drawText(QRectF(textLeft, inner.top(), textWidth, nameMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
        nameMetrics.elidedText(record.serverName, Qt::ElideRight, textWidth));
    painter.setFont(host);
    painter.setPen(Theme::secondaryText());
    const QFontMetricsF hostMetrics(host);
    painter.drawText(QRectF(textLeft, inner.top() + nameMetrics.height() + 1, textWidth, hostMetrics.height()),
        Qt::AlignLeft | Qt::AlignVCenter, ElidedLabel::elided(address(record), hostMetrics, textWidth));
    QColor tertiary = Theme::secondaryText();
    tertiary.setAlphaF(0.6);
    Icons::icon(QStringLiteral("lock.fill"), tertiary).paint(&painter, lockRect.toRect());
}

// MARK: Overlays

DropOverlay::DropOverlay(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("dropOverlay"));
    // Mouse events go to the widgets underneath, as if the overlay were not there.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    Accessibility::setRole(this, QAccessible::StaticText);
    setAccessibleName(QStringLiteral("Loslassen zum Importieren"));
    setAccessibleDescription(QStringLiteral("Wird auf deinem Computer verschlüsselt"));
}

void DropOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen is 3 wide and centred on the outline, so an inset of 19.5 puts the stroke between 18
    // and 21 pixels from the edge.
    const QRectF box = QRectF(rect()).adjusted(19.5, 19.5, -19.5, -19.5);
    const QPainterPath shape = Theme::continuousRoundedRect(box, 24);
    QColor fill = Theme::violet();
    fill.setAlphaF(0.08);
    painter.fillPath(shape, fill);
    QPen pen(QBrush(Theme::accent(box)), 3, Qt::CustomDashLine, Qt::FlatCap, Qt::MiterJoin);
    // Dash lengths count in pen widths: 10/3 and 8/3 at width 3 are 10 pixels drawn and 8 left
    // out. Flat caps keep the dashes from growing into the gaps.
    pen.setDashPattern({10.0 / 3, 8.0 / 3});
    painter.setPen(pen);
    painter.drawPath(shape);

    // Stacked around the centre: the symbol from -70 to -24, the title from -14 to 18, the second
    // line from 24 to 48.
    const QPointF centre = box.center();
    Icons::icon(QStringLiteral("arrow.down.doc.fill"), Theme::violet())
        .paint(&painter, QRect(int(centre.x() - 23), int(centre.y() - 70), 46, 46));
    QFont title = font();
    title.setPointSizeF(font().pointSizeF() * 1.6);
    title.setWeight(QFont::DemiBold);
    painter.setFont(title);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRectF(box.left(), centre.y() - 14, box.width(), 32), Qt::AlignCenter,
        QStringLiteral("Loslassen zum Importieren"));
    painter.setFont(font());
    painter.setPen(Theme::secondaryText());
    painter.drawText(QRectF(box.left(), centre.y() + 24, box.width(), 24), Qt::AlignCenter,
        QStringLiteral("Wird auf deinem Computer verschlüsselt"));
}

// Zero also gets the singular, so the overlay has a sensible title before the first count arrives.
QString RecognizingOverlay::title(qint64 pendingImports)
{
    return pendingImports < 2 ? QStringLiteral("Dokument wird gelesen …")
                              : QStringLiteral("%1 Dokumente werden gelesen …").arg(pendingImports);
}

RecognizingOverlay::RecognizingOverlay(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    // The files being read now, by name, each with a button that stops it:
    // a long one is seen to be the one that takes long, and can be given up.
    , m_stillReading(new StillReading(
          model, [](const QString& name) { return Formatters::quotedNames({name}); }, this))
{
    setObjectName(QStringLiteral("recognizingOverlay"));
    // A panel: the files and their buttons are inside it.
    Accessibility::setRole(this, QAccessible::Pane);
    setAccessibleDescription(QStringLiteral("Texterkennung läuft lokal auf diesem Computer."));
    // A change in the files being read can change the size the rows want, so they are placed again
    // as well as repainted.
    const auto refresh = [this] {
        setAccessibleName(title(m_model->pendingImports()));
        placeStillReading();
        update();
    };
    connect(model, &AppModel::pendingImportsChanged, this, refresh);
    connect(model, &AppModel::filesBeingReadChanged, this, refresh);
    refresh();
    // Runs as long as the overlay exists; timerEvent() skips the ticks while it is hidden. Twelve
    // steps of 80 ms make one turn in about a second.
    startTimer(80);
}

// Used both to place the rows and to paint the line below them, so the two cannot drift apart.
QRect RecognizingOverlay::stillReadingRect() const
{
    // A long name is cut short rather than stretching the rows across the window.
    const QSize wanted = m_stillReading->sizeHint();
    // In a window 500 wide, rows that want 700 get 460 and start at x 20. The lower bound of 0
    // keeps a very narrow window from giving a negative width.
    const int width = std::min({wanted.width(), 560, std::max(0, this->width() - 40)});
    return {(this->width() - width) / 2, int(QRectF(rect()).center().y()) + 24, width, wanted.height()};
}

void RecognizingOverlay::placeStillReading()
{
    m_stillReading->setGeometry(stillReadingRect());
}

void RecognizingOverlay::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeStillReading();
}

void RecognizingOverlay::timerEvent(QTimerEvent*)
{
    if (!isVisible())
        return;
    m_turn = (m_turn + 1) % 12;
    update();
}

void RecognizingOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor veil = palette().color(QPalette::Window);
    veil.setAlphaF(0.86);
    painter.fillRect(rect(), veil);
    const QPointF centre = QRectF(rect()).center();
    // The spinner spans 62 to 26 pixels above the centre and the headline starts 10 above it, so
    // they do not touch.
    drawSpinner(painter, centre - QPointF(0, 44), 18, m_turn, Theme::secondaryText());
    QFont headline = font();
    headline.setPointSizeF(font().pointSizeF() * 1.15);
    headline.setWeight(QFont::DemiBold);
    painter.setFont(headline);
    painter.setPen(palette().color(QPalette::Text));
    painter.drawText(QRectF(0, centre.y() - 10, width(), 26), Qt::AlignCenter, title(m_model->pendingImports()));
    painter.setFont(font());
    qreal below = centre.y() + 22;
    // isHidden() tells whether the rows themselves were hidden, regardless of the overlay's own
    // visibility. With rows showing, the caption moves to 10 pixels under them; otherwise it takes
    // their place.
    if (!m_stillReading->isHidden())
        below = stillReadingRect().bottom() + 10;
    painter.setPen(Theme::secondaryText());
    painter.drawText(QRectF(0, below, width(), 22), Qt::AlignCenter,
        QStringLiteral("Texterkennung läuft lokal auf diesem Computer."));
}

} // namespace kestrovalen
