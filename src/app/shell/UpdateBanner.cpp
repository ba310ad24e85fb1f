/*
 * Shows a card that offers an update and moves it in and out of its host. Each connected updater
 * signal ends in refresh(), which reads the updater's state afresh, rewrites texts and buttons,
 * and compares whether the card is wanted with whether it is shown. A difference starts a slide,
 * or goes straight to settle() when nothing is animated. While m_leaving is set the card may still
 * be on screen but counts as gone. The buttons only call the updater; the card itself changes
 * through refresh().
 */
#include "app/shell/UpdateBanner.h"

#include "app/look/AsyncButton.h"
#include "app/look/Icons.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace kestrovalen {

namespace {

QFont sized(const QFont& base, qreal pixels, QFont::Weight weight = QFont::Normal)
{
    QFont font = base;
    font.setPixelSize(int(pixels));
    font.setWeight(weight);
    return font;
}

} // namespace

// Both pointers must be set: they are used here without a check. The host owns the banner as its
// parent; the updater is not owned.
UpdateBanner::UpdateBanner(Updater* updater, QWidget* host)
    : QWidget(host)
    , m_updater(updater)
    , m_host(host)
    , m_slide(new QPropertyAnimation(this, "pos", this))
{
    setObjectName(QStringLiteral("updateBanner"));
    setAttribute(Qt::WA_TranslucentBackground);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);

    auto* symbol = new QLabel(this);
    const int symbolSize = 26;
    const qreal dpr = devicePixelRatioF();
    symbol->setPixmap(Icons::pixmap(QStringLiteral("arrow.down.circle.fill"), symbolSize,
                                    Theme::accent(QRectF(0, 0, symbolSize, symbolSize)), dpr));
    row->addWidget(symbol, 0, Qt::AlignVCenter);

    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    m_headline = new QLabel(this);
    m_headline->setObjectName(QStringLiteral("headline"));
    m_headline->setTextFormat(Qt::PlainText);
    m_headline->setFont(sized(font(), 14, QFont::DemiBold));
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setTextFormat(Qt::PlainText);
    m_status->setFont(sized(font(), 12));
    m_status->setMaximumWidth(260);
    m_status->setWordWrap(true);
    text->addWidget(m_headline);
    text->addWidget(m_status);
    row->addLayout(text);

    auto* progress = new QProgressBar(this);
    // An empty range turns the bar into a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setTextVisible(false);
    progress->setFixedSize(60, 6);
    m_progress = progress;
    m_progress->setObjectName(QStringLiteral("progress"));
    row->addWidget(m_progress, 0, Qt::AlignVCenter);

    // A download that hangs can be given up.
    m_stop = new QPushButton(QStringLiteral("Abbrechen"), this);
    m_stop->setObjectName(QStringLiteral("cancelButton"));
    m_stop->setFlat(true);
    connect(m_stop, &QPushButton::clicked, m_updater, &Updater::cancel);
    row->addWidget(m_stop, 0, Qt::AlignVCenter);

    m_later = new QPushButton(QStringLiteral("Später"), this);
    m_later->setObjectName(QStringLiteral("laterButton"));
    m_later->setFlat(true);
    connect(m_later, &QPushButton::clicked, m_updater, &Updater::putOff);
    row->addWidget(m_later, 0, Qt::AlignVCenter);
    m_install = new AsyncButton(QStringLiteral("Aktualisieren"), [this] { return m_updater->install(); }, this);
    m_install->setObjectName(QStringLiteral("installButton"));
    PrimaryButtonStyle::apply(m_install);
    row->addWidget(m_install, 0, Qt::AlignVCenter);

    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setColor(QColor(0, 0, 0, 77));
    shadow->setBlurRadius(32);
    shadow->setOffset(0, 6);
    setGraphicsEffect(shadow);

    m_slide->setDuration(280);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_slide, &QPropertyAnimation::finished, this, &UpdateBanner::settle);

    // Lets eventFilter() see the host's resizes and new children.
    host->installEventFilter(this);
    connect(m_updater, &Updater::availableChanged, this, &UpdateBanner::refresh);
    connect(m_updater, &Updater::stateChanged, this, &UpdateBanner::refresh);
    connect(m_updater, &Updater::dismissedChanged, this, &UpdateBanner::refresh);
    // Hidden explicitly, or showing the host would show the banner along with its other children.
    // refresh() then starts from "not shown" and brings it in if a release is already on offer.
    hide();
    refresh();
}

bool UpdateBanner::shows(bool offered, const QString& version, const QString& dismissed, Updater::State state)
{
    // With 2.1 put off, an offered 2.1 stays hidden while idle but shows again once it is
    // downloading or has failed; an offered 2.2 shows in any state.
    return offered && !(dismissed == version && state == Updater::State::idle);
}

QString UpdateBanner::headline(const QString& version, bool refused)
{
    return (refused ? QStringLiteral("Kestrovalen %1 nicht installiert") : QStringLiteral("Kestrovalen %1 ist da"))
        .arg(version);
}

QString UpdateBanner::statusLine(Updater::State state, const QString& failure)
{
    switch (state) {
    case Updater::State::downloading:
        return QStringLiteral("Wird geladen …");
    case Updater::State::installing:
        return QStringLiteral("Wird installiert, Kestrovalen startet neu …");
    case Updater::State::failed:
        return failure;
    // Both leave the switch for the line below, so a new check does not change the text.
    case Updater::State::idle:
    case Updater::State::checking:
        break;
    }
    return QStringLiteral("Signatur geprüft, signiert von Kestrovalen.");
}

void UpdateBanner::refresh()
{
    const Updater::State state = m_updater->state();
    const bool wanted = shows(m_updater->hasAvailable(), m_updater->availableVersion(), m_updater->dismissed(), state);
    // A refused release is named as such and offered no more.
    const bool refused = m_updater->refused();
    m_headline->setText(headline(m_updater->availableVersion(), refused));
    m_status->setText(statusLine(state, m_updater->failure()));
    QPalette colours = m_status->palette();
    colours.setColor(QPalette::WindowText, state == Updater::State::failed ? Theme::rose() : Theme::secondaryText());
    m_status->setPalette(colours);
    // A download leaves only "Abbrechen" and an installation no button at all. Otherwise the later
    // button is there, with the install button beside it unless the release was refused.
    const bool busy = state == Updater::State::downloading || state == Updater::State::installing;
    m_progress->setVisible(busy);
    m_stop->setVisible(state == Updater::State::downloading);
    m_later->setVisible(!busy);
    m_later->setText(refused ? QStringLiteral("Schließen") : QStringLiteral("Später"));
    m_install->setVisible(!busy && !refused);
    adjustSize();

    // isHidden() and not isVisible(), so a banner waiting in a host that is not yet on screen
    // counts as shown. One that is sliding out does not, so a renewed offer brings it back.
    const bool shown = !isHidden() && !m_leaving;
    // Nothing to slide, but new texts may have changed the size, so the card is fitted to its
    // corner again.
    if (wanted == shown) {
        if (wanted)
            place();
        return;
    }
    // Stopping halfway does not emit finished(), so settle() does not run for the slide given up
    // here.
    m_slide->stop();
    m_leaving = !wanted;
    // Before the window is on screen there is nothing to slide over.
    const bool animate = m_animated && m_host && m_host->isVisible();
    const QPoint rest = restingPoint();
    // One margin past the host's lower edge, where the host clips the card entirely: in a host 700
    // high, y is 718.
    const QPoint below(rest.x(), m_host ? m_host->height() + margin : rest.y());
    // Moved before it is shown, so the card does not flash up at its old position.
    if (wanted) {
        resize(sizeHint());
        move(animate ? below : rest);
        show();
        raise();
    }
    if (!animate) {
        settle();
        return;
    }
    // Sliding out starts from the current position, so a card dismissed on its way in turns round
    // without a jump.
    m_slide->setStartValue(wanted ? below : pos());
    m_slide->setEndValue(wanted ? rest : below);
    m_slide->start();
}

void UpdateBanner::setAnimated(bool animated)
{
    m_animated = animated;
    // stop() does not report an unfinished slide as finished, so the end state is set by hand.
    if (!animated && m_slide->state() == QAbstractAnimation::Running) {
        m_slide->stop();
        settle();
    }
}

// The common end of every change, animated or not. After a slide the animation has already
// stopped, so place() does not return early.
void UpdateBanner::settle()
{
    // The host may have changed its size while the banner moved.
    if (m_leaving)
        hide();
    else
        place();
}

// Uses sizeHint(), not the current size, so it also holds before a resize. A card of 400 by 90 in
// a host of 1000 by 700 rests at (582, 592). Once the host is gone, the position stays as it is.
QPoint UpdateBanner::restingPoint() const
{
    if (!m_host)
        return pos();
    const QSize size = sizeHint();
    return QPoint(m_host->width() - size.width() - margin, m_host->height() - size.height() - margin);
}

void UpdateBanner::place()
{
    // The next animation step would overwrite the position; settle() places the card when the
    // slide ends.
    if (m_slide->state() == QAbstractAnimation::Running)
        return;
    resize(sizeHint());
    move(restingPoint());
}

bool UpdateBanner::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_host) {
        if (event->type() == QEvent::Resize && !isHidden() && !m_leaving)
            place();
        // A new screen in the host goes on top; the banner stays above it.
        if (event->type() == QEvent::ChildAdded && !isHidden())
            QTimer::singleShot(0, this, [this] { raise(); });
    }
    return QWidget::eventFilter(watched, event);
}

void UpdateBanner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, so the border, one wide, lies wholly inside the widget.
    const QPainterPath shape = Theme::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14);
    // A frosted surface over whatever screen lies below.
    QColor surface = palette().color(QPalette::Window);
    surface.setAlphaF(0.94f);
    painter.fillPath(shape, surface);
    QColor border = Theme::isDark() ? QColor(255, 255, 255) : QColor(20, 22, 48);
    border.setAlphaF(0.08f);
    painter.strokePath(shape, QPen(border, 1));
}

} // namespace kestrovalen
