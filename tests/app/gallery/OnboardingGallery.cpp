#include "Gallery.h"

#include "app/onboarding/OnboardingView.h"
#include "kit/crypto/RecoveryKey.h"

#include <QPlainTextEdit>

using namespace kestrovalen;
using Step = OnboardingFlow::Step;

namespace {

ServerChoice ownServer()
{
    return ServerChoice::custom(QUrl(QStringLiteral("https://nas.familie-berger.de")));
}

ServerInfo serverInfo(const QString& registration, bool withStats = true)
{
    ServerInfo info;
    info.product = QStringLiteral("kestrovalen");
    info.name = QStringLiteral("Familie Berger");
    info.version = QStringLiteral("0.1.0");
    info.apiVersion = 1;
    info.registration = registration;
    info.quotaBytes = qint64(5) * 1024 * 1024 * 1024;
    if (withStats) {
        ServerStats stats;
        stats.accounts = 4;
        stats.documents = 1287;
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

GALLERY_PAGE("onboarding-sign-in", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::signIn, ownServer(), serverInfo(QStringLiteral("open")));
    v->flow()->setKeyInput(galleryKey().displayed().toLower());
    return v;
}

GALLERY_PAGE("onboarding-sign-in-typo", QSize(1240, 800), true)
{
    OnboardingView* v = view(stage);
    v->flow()->preview(Step::signIn, ownServer(), serverInfo(QStringLiteral("open")));
    QString typo = galleryKey().displayed();
    typo[5] = typo[5] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
    v->flow()->setKeyInput(typo);
    return v;
}
