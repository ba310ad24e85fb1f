#pragma once

#include "app/platform/Authenticator.h"

#include <QFuture>
#include <QPromise>

namespace kestrovalen::bench {

// The owner at the computer: every authentication succeeds at once.
class Owner final : public Authenticator {
public:
    QFuture<bool> authenticate(const QString&) override
    {
        QPromise<bool> promise;
        promise.start();
        promise.addResult(true);
        promise.finish();
        return promise.future();
    }
    QString biometryName() const override { return QStringLiteral("Passwort"); }
};

} // namespace kestrovalen::bench
