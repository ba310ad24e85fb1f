#pragma once

#include <QFuture>
#include <QString>

namespace kestrovalen {

// Proof that the owner of this computer sits in front of it. The model and the
// settings ask it before unlocking and before handing out a secret.
class Authenticator {
public:
    virtual ~Authenticator() = default;

    // Resolves to true only when the owner authenticated; false on refusal,
    // cancellation or any failure. Never throws. Resolves on any thread, and
    // may have resolved before it returns: continue with `continueLater`.
    virtual QFuture<bool> authenticate(const QString& reason) = 0;
    // "Fingerabdruck" where a finger is enrolled, else "Passwort".
    virtual QString biometryName() const = 0;
};

} // namespace kestrovalen
