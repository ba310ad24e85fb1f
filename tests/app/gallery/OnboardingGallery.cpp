/*
 * Puts the onboarding view into a chosen step without talking to a server: each page makes a still
 * view, and most then push a step, a server and its answer into the flow with preview(). The
 * pairing pages leave the flow out and build the waiting view by hand, inside the same kind of
 * scroll area over the background. Times and the recovery key are fixed, so the pictures stay
 * comparable from run to run.
 */
#include "Gallery.h"

#include "app/look/AuroraBackground.h"
#include "app/onboarding/OnboardingView.h"
#include "app/onboarding/PairingWait.h"
#include "app/onboarding/PairingWaitView.h"
#include "app/onboarding/RecoveryKeyGrid.h"
#include "kit/core/Base64.h"
#include "kit/crypto/RecoveryKey.h"

#include <QPlainTextEdit>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

using namespace kestrovalen;
using Step = OnboardingFlow::Step;

namespace {

ServerChoice ownServer()
{
    return ServerChoice::custom(QUrl(QStringLiteral("https://nas.familie-berger.de")));
}

// The registration word goes in unchecked and is what the account pages vary: "open", "invite" or
// "closed". Without stats the optional stays empty, as from a server that reports none.
ServerInfo serverInfo(const QString& registration, bool withStats = true)
{
    ServerInfo info;
    info.product = QStringLiteral("kestrovalen");
    info.name = QStringLiteral("Familie Berger");
    info.version = QStringLiteral("0.1.0");
    info.apiVersion = 1;
    info.registration = registration;
    // The cast comes first so that the whole product is computed in 64 bits: 5 GiB is
    // 5,368,709,120, more than a 32-bit int can hold.
    info.quotaBytes = qint64(5) * 1024 * 1024 * 1024;
    if (withStats) {
        ServerStats stats;
        stats.accounts = 4;
        stats.documents = 1287;
        // Counted back from the gallery's own time and not from the wall clock, otherwise the
        // number of days online would change with every run.
        stats.onlineSince = gallery::galleryNow().addDays(-412);
        stats.availability = 0.9993;
        info.stats = stats;
    }
    return info;
}

// A fixed key, so every picture shows the same blocks.
RecoveryKey galleryKey()
{
    return RecoveryKey(QByteArray::fromHex("4f1c2a9d0be37781c5a2e49f10d26b3388a71c0e59f4d2b6a03e8c7f11d9e245"));
}

// Animation is switched off before the view is returned, so that a picture does not depend on the
// moment it is taken. The view has no parent yet.
OnboardingView* view(gallery::Stage& stage)
{
    auto* view = new OnboardingView(stage.model.get());
    view->setAnimated(false);
    return view;
}

} // namespace

GALLERY_PAGE("onboarding-welcome", QSize(1240, 800), true)
{
    return view(stage);
}

GALLERY_PAGE("onboarding-server", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::server, ownServer(), serverInfo(QStringLiteral("open")));
    return v;
}

GALLERY_PAGE("onboarding-server-error", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    // The flow gets the typed address first, then the error. The preview passes no server, no
    // server info and no created account, because nothing was reached.
    v->flow()->chooseServer(false);
    v->flow()->setCustomURL(QStringLiteral("nas.local:8787"));
    v->flow()->preview(Step::server, std::nullopt, std::nullopt, std::nullopt,
        QStringLiteral("Der Server ist nicht erreichbar."));
    return v;
}

GALLERY_PAGE("onboarding-account", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::account, ownServer(), serverInfo(QStringLiteral("invite")));
    return v;
}

GALLERY_PAGE("onboarding-account-closed", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::account, ownServer(), serverInfo(QStringLiteral("closed")));
    return v;
}

GALLERY_PAGE("onboarding-account-hosted", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    // A copy of the usual answer with accounts switched on, paired with the official server
    // instead of the family's own.
    ServerInfo info = serverInfo(QStringLiteral("open"));
    info.accounts = true;
    v->flow()->preview(Step::account, ServerChoice::official(), info);
    return v;
}

GALLERY_PAGE("onboarding-recovery-key", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::recoveryKey, ownServer(), serverInfo(QStringLiteral("open")),
        OnboardingFlow::Created {galleryKey(), nullptr});
    return v;
}

// The key's blocks take the focus one by one, for a keyboard and a screen reader.
GALLERY_PAGE("focus-recovery-key", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::recoveryKey, ownServer(), serverInfo(QStringLiteral("open")),
        OnboardingFlow::Created {galleryKey(), nullptr});
    // The grid is looked up after the preview has moved the flow to the key step. Focus has to
    // wait for the window, since a widget that is not shown cannot hold it.
    gallery::focusWhenShown(v, v->findChild<RecoveryKeyGrid*>());
    return v;
}

GALLERY_PAGE("onboarding-sign-in", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::signIn, ownServer(), serverInfo(QStringLiteral("open")));
    // The key is entered in lower case, unlike the form it is displayed in, to picture input as
    // somebody might type it.
    v->flow()->setKeyInput(galleryKey().displayed().toLower());
    return v;
}

GALLERY_PAGE("onboarding-sign-in-typo", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::signIn, ownServer(), serverInfo(QStringLiteral("open")));
    QString typo = galleryKey().displayed();
    // Swaps one character for a different one whatever the key is: an A becomes a B, anything else
    // becomes an A. A fixed replacement could hit the same letter and leave the key correct. The
    // displayed key must have at least six characters.
    typo[5] = typo[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    v->flow()->setKeyInput(typo);
    return v;
}

namespace {

// The pairing screen as the pair step shows it: centred on the background.
QWidget* pairingPage(gallery::Stage& stage, const std::optional<QString>& error)
{
    auto* page = new QWidget;
    auto* stack = new QStackedLayout(page);
    // StackAll keeps both layers visible at once; the default mode would show just the current one
    // and hide the other.
    stack->setStackingMode(QStackedLayout::StackAll);
    auto* background = new AuroraBackground(page);
    background->setAnimated(false);
    // As the first run holds it: in a scroll area, centred by stretches.
    auto* scroll = new QScrollArea(page);
    scroll->setFrameShape(QFrame::NoFrame);
    // Lets the content grow to the size of the viewport. Without it the content would keep its own
    // size and the stretches would have no room to centre anything.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFocusPolicy(Qt::NoFocus);
    // The viewport must not paint its own background, or it would cover the aurora behind it.
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(48, 48, 48, 48);
    auto* pairing = new PairingWaitView(QUrl(QStringLiteral("https://nas.familie-berger.de")), QStringLiteral("t"),
        QStringLiteral("Laptop von Erika"), *stage.model->services().scheduler, [](const RecoveryKey&) {}, [] {}, content);
    pairing->setFixedWidth(620);
    PairingRequest request;
    request.id = QStringLiteral("d9Jq2mV0xkQ7a1Lw");
    request.device = QStringLiteral("Laptop von Erika");
    // The request carries the public key of this very wait, so the view has to exist before the
    // request can be filled in.
    request.publicKey = Base64URL::encode(pairing->wait()->publicKey());
    pairing->wait()->present(request, error);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(pairing);
    row->addStretch(1);
    column->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    scroll->setWidget(content);
    // This has to follow setWidget(), because QScrollArea turns the background fill on for the
    // widget it is given.
    content->setAutoFillBackground(false);
    stack->addWidget(scroll);
    stack->addWidget(background);
    // The background was added last, so the scroll area is raised explicitly to stay in front.
    scroll->raise();
    return page;
}

} // namespace

GALLERY_PAGE("onboarding-pairing", QSize(1240, 800), true)
{
    return pairingPage(stage, std::nullopt);
}

GALLERY_PAGE("onboarding-pairing-expired", QSize(1240, 800), true)
{
    return pairingPage(stage, QStringLiteral("Die Kopplung ist abgelaufen. Starte sie neu."));
}
