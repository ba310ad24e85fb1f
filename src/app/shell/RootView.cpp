#include "app/shell/RootView.h"

#include "app/employer/JoinSheet.h"
#include "app/look/AsyncButton.h"
#include "app/look/AuroraBackground.h"
#include "app/look/Icons.h"
#include "app/look/KestrovalenMark.h"
#include "app/look/PrimaryButtonStyle.h"
#include "app/look/Theme.h"
#include "app/model/Background.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/PairingRequestSheet.h"
#include "app/platform/Authenticator.h"
#include "app/platform/PasswordDialog.h"
#include "app/share/ArchiveViews.h"
#include "app/shell/MainView.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStackedLayout>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <utility>

namespace kestrovalen {

RootView::RootView(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_layout(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("rootView"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    connect(model, &AppModel::phaseChanged, this, &RootView::showPhase);
    connect(model, &AppModel::errorChanged, this, &RootView::showAlerts);
    connect(model, &AppModel::archiveMessageChanged, this, &RootView::showAlerts);
    connect(model, &AppModel::pendingJoinChanged, this, &RootView::showJoinSheet);
    connect(model, &AppModel::pairingRequestChanged, this, &RootView::showPairingSheet);
    // A link or request that came while locked or loading waits for the archive to open.
    connect(model, &AppModel::phaseChanged, this, &RootView::showJoinSheet);
    connect(model, &AppModel::phaseChanged, this, &RootView::showPairingSheet);
    showPhase();
    // Above every screen: the long task's overlay and the foreign-archive sheet.
    new ArchiveViews(model, this);
}

void RootView::showJoinSheet()
{
    // One invitation at a time; the model's pendingJoin follows the sheet.
    if (m_joinSheet || !m_model->pendingJoin() || m_model->phase() != AppModel::Phase::ready)
        return;
    auto* sheet = new JoinSheet(m_model, *m_model->pendingJoin(), window());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_joinSheet = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        if (m_model->pendingJoin())
            m_model->setPendingJoin(std::nullopt);
    });
    sheet->open();
}

void RootView::showPairingSheet()
{
    if (!m_model->pairingRequest()) {
        // Approved: the model let go of the request, the sheet goes too.
        if (m_pairingSheet)
            m_pairingSheet->accept();
        return;
    }
    if (m_pairingSheet || m_model->phase() != AppModel::Phase::ready)
        return;
    auto* sheet = new PairingRequestSheet(m_model, *m_model->pairingRequest(), window());
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    m_pairingSheet = sheet;
    connect(sheet, &QDialog::finished, this, [this] {
        if (m_model->pairingRequest())
            m_model->setPairingRequest(std::nullopt);
    });
    sheet->open();
}

void RootView::showPhase()
{
    const AppModel::Phase phase = m_model->phase();
    if (m_shownPhase == phase)
        return;
    m_shownPhase = phase;
    // The documents open when the lock came are open again once it goes;
    // the main view itself does not stay behind the lock screen.
    if (auto* main = qobject_cast<MainView*>(m_screen.data()))
        m_openBeforeLock = phase == AppModel::Phase::locked ? main->path() : QList<QUuid> {};
    QWidget* next = nullptr;
    switch (phase) {
    case AppModel::Phase::loading:
        next = new AuroraBackground(this);
        break;
    case AppModel::Phase::onboarding:
        next = new OnboardingView(m_model, this);
        break;
    case AppModel::Phase::locked:
        next = new LockView(m_model, this);
        break;
    case AppModel::Phase::ready: {
        auto* main = new MainView(m_model, this);
        connect(main, &MainView::importRequested, m_model, &AppModel::openPanel);
        connect(main, &MainView::filesDropped, this, [this](const QList<QUrl>& urls) {
            QStringList paths;
            for (const QUrl& url : urls)
                paths << url.toLocalFile();
            m_model->importFiles(paths);
        });
        for (const QUuid& id : std::exchange(m_openBeforeLock, {})) {
            const QList<Document>& documents = m_model->documents();
            if (std::any_of(documents.cbegin(), documents.cend(), [&](const Document& d) { return d.id == id; }))
                main->openDocument(id);
        }
        next = main;
        break;
    }
    }
    next->setObjectName(next->objectName().isEmpty() ? QStringLiteral("screen") : next->objectName());
    QPointer<QWidget> old = m_screen;
    if (old)
        disconnect(old, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
    // The screen's title names the window; screens without one leave it plain.
    setWindowTitle(next->windowTitle());
    connect(next, &QWidget::windowTitleChanged, this, &QWidget::setWindowTitle);
    // The window's keyboard went with the old screen, or it had none (the
    // loading screen holds no control): the new screen takes it where its
    // work is, also before a window manager activates the window, which
    // would otherwise find no control to give it to.
    const QWidget* focus = window()->focusWidget();
    const bool lost = !focus || focus == old || (old && old->isAncestorOf(focus)) || focus == window();
    m_screen = next;
    m_layout->addWidget(next);
    m_layout->setCurrentWidget(next);
    if (lost)
        focusScreen(next);
    if (!old)
        return;
    m_layout->removeWidget(old);
    old->deleteLater();
    // Cross-fade the new screen in; the first one comes with the window.
    auto* effect = new QGraphicsOpacityEffect(next);
    next->setGraphicsEffect(effect);
    auto* fade = new QPropertyAnimation(effect, "opacity", next);
    fade->setDuration(350);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setEasingCurve(QEasingCurve::OutCubic);
    connect(fade, &QPropertyAnimation::finished, next, [next] { next->setGraphicsEffect(nullptr); });
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void RootView::focusScreen(QWidget* screen)
{
    if (auto* main = qobject_cast<MainView*>(screen)) {
        main->focusContent();
        return;
    }
    for (QWidget* widget = screen->nextInFocusChain(); widget && widget != screen; widget = widget->nextInFocusChain()) {
        if (screen->isAncestorOf(widget) && widget->isVisibleTo(screen) && widget->isEnabled()
            && (widget->focusPolicy() & Qt::TabFocus)) {
            widget->setFocus(Qt::OtherFocusReason);
            return;
        }
    }
}

void RootView::openFiles(const QStringList& paths)
{
    m_model->openFiles(paths);
}

namespace {

// A long list (the refused files of a large drop) shows its first lines and
// the whole in the details, so the alert stays within the screen.
void setAlertText(QMessageBox* box, const QString& message)
{
    constexpr qsizetype shownLines = 12;
    box->setProperty("message", message);
    const QStringList lines = message.split(QLatin1Char('\n'));
    if (lines.size() <= shownLines + 2) {
        box->setText(message);
        box->setDetailedText(QString());
        return;
    }
    box->setText(lines.mid(0, shownLines).join(QLatin1Char('\n'))
        + QStringLiteral("\n… und %1 weitere, siehe Details.").arg(lines.size() - shownLines));
    box->setDetailedText(message);
}

} // namespace

void RootView::showAlerts()
{
    // An open alert follows its field: a later message replaces the text, a
    // cleared field takes the alert away.
    if (m_errorAlert) {
        if (m_model->error())
            setAlertText(m_errorAlert, *m_model->error());
        else
            m_errorAlert->reject();
        return;
    }
    if (m_archiveAlert) {
        if (m_model->archiveMessage())
            setAlertText(m_archiveAlert, *m_model->archiveMessage());
        else
            m_archiveAlert->reject();
        return;
    }
    // One alert at a time: the error first, the archive message after it.
    auto present = [this](const QString& title, const QString& text, QMessageBox::Icon icon, auto dismiss) {
        auto* box = new QMessageBox(icon, title, QString(), QMessageBox::Ok, window());
        box->setObjectName(QStringLiteral("alert"));
        box->setTextFormat(Qt::PlainText);
        setAlertText(box, text);
        box->setWindowModality(Qt::WindowModal);
        box->setAttribute(Qt::WA_DeleteOnClose);
        connect(box, &QMessageBox::finished, this, [this, box, dismiss] {
            // Only what the user saw goes: a message that came meanwhile stays and is shown next.
            if (m_errorAlert == box)
                m_errorAlert.clear();
            if (m_archiveAlert == box)
                m_archiveAlert.clear();
            dismiss(box->property("message").toString());
            QTimer::singleShot(0, this, &RootView::showAlerts);
        });
        box->open();
        return box;
    };
    if (m_model->error()) {
        m_errorAlert = present(QStringLiteral("Etwas ist schiefgelaufen"), *m_model->error(), QMessageBox::Warning,
            [this](const QString& shown) { m_model->dismissError(shown); });
    } else if (m_model->archiveMessage()) {
        m_archiveAlert = present(QStringLiteral("Archiv"), *m_model->archiveMessage(), QMessageBox::Information,
            [this](const QString& shown) {
                if (m_model->archiveMessage() == shown)
                    m_model->setArchiveMessage(std::nullopt);
            });
        // A backup that lacks files the server could not give for now.
        if (m_model->canExportAgain()) {
            QPushButton* again = m_archiveAlert->addButton(QStringLiteral("Erneut versuchen"), QMessageBox::AcceptRole);
            again->setObjectName(QStringLiteral("exportAgain"));
            connect(again, &QPushButton::clicked, m_model, [model = m_model] { (void)model->exportArchiveAgain(); });
        }
    }
}

// MARK: LockView

LockView::LockView(AppModel* model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
{
    setObjectName(QStringLiteral("lockView"));
    auto* background = new AuroraBackground(this);
    auto* stack = new QStackedLayout(this);
    stack->setStackingMode(QStackedLayout::StackAll);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setAlignment(Qt::AlignCenter);
    column->setSpacing(22);
    auto* mark = new KestrovalenMark(84, content);
    auto* title = new QLabel(QStringLiteral("Kestrovalen ist gesperrt"), content);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(22);
    titleFont.setWeight(QFont::Bold);
    title->setFont(titleFont);
    auto* subtitle = new QLabel(QStringLiteral("Deine Dokumente sind verschlüsselt."), content);
    QPalette secondary = subtitle->palette();
    secondary.setColor(QPalette::WindowText, Theme::secondaryText());
    subtitle->setPalette(secondary);
    auto* unlock = new AsyncButton(QStringLiteral("Mit Passwort entsperren"), [this] { return m_model->unlock(); }, content);
    unlock->setObjectName(QStringLiteral("unlockButton"));
    unlock->setIcon(Icons::icon(QStringLiteral("touchid"), Qt::white));
    unlock->setDefault(true);
    unlock->setAutoDefault(true);
    PrimaryButtonStyle::apply(unlock);
    // Asking for a fingerprint reader may wait on the system bus.
    QPointer<AsyncButton> button(unlock);
    Authenticator* lock = &model->lock();
    continueLater(QtConcurrent::run([lock] { return lock->biometryName(); }), this, [button](const QString& name) {
        if (button)
            button->setText(QStringLiteral("Mit %1 entsperren").arg(name));
    });
    column->addWidget(mark, 0, Qt::AlignHCenter);
    column->addWidget(title, 0, Qt::AlignHCenter);
    column->addWidget(subtitle, 0, Qt::AlignHCenter);
    column->addWidget(unlock, 0, Qt::AlignHCenter);
    stack->addWidget(content);
    stack->addWidget(background);
    content->raise();
    m_content = content;
    m_content->setObjectName(QStringLiteral("lockContent"));
    qApp->installEventFilter(this);
}

bool LockView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && isVisible()) {
        if (auto* prompt = qobject_cast<PasswordDialog*>(watched))
            placePrompt(prompt);
    }
    return QWidget::eventFilter(watched, event);
}

void LockView::placePrompt(QWidget* prompt) const
{
    // Centred over the window it would hide the heading "Kestrovalen ist
    // gesperrt": it goes below the words and the button, or as low as the
    // screen lets it.
    const QScreen* screen = window()->screen();
    if (!screen)
        return;
    const QRect free = screen->availableGeometry();
    const QSize size = prompt->frameGeometry().size().expandedTo(prompt->sizeHint());
    QRect words;
    for (const QWidget* child : m_content->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        words |= QRect(child->mapToGlobal(QPoint(0, 0)), child->size());
    const int below = words.bottom() + 24;
    const int lowest = free.bottom() - size.height();
    const int x = std::clamp(words.center().x() - size.width() / 2, free.left(),
        std::max(free.left(), free.right() - size.width()));
    prompt->move(x, std::max(std::min(below, lowest), free.top()));
}

void LockView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Ask at once, without a press, each time the lock screen appears.
    if (m_asked)
        return;
    m_asked = true;
    QTimer::singleShot(0, this, [this] { (void)m_model->unlock(); });
}

} // namespace kestrovalen
