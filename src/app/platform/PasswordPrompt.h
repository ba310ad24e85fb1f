#pragma once

#include <QString>

#include <optional>

namespace kestrovalen {

// What the system's authentication stack asks of the user while AppLock
// authenticates. Every call arrives on the GUI thread; the authentication
// itself waits on a worker until an answer is given.
class PasswordPrompt {
public:
    virtual ~PasswordPrompt() = default;

    // The answer to `prompt` (the stack's own text, e.g. "Passwort: "), or none
    // when the user cancelled. `echo` is false for secrets.
    virtual std::optional<QString> ask(const QString& reason, const QString& prompt, bool echo) = 0;
    // A message of the stack; fingerprint readers ask for a finger this way.
    virtual void inform(const QString& reason, const QString& message, bool isError) = 0;
    // The stack refused what the user typed; the next ask() is another try
    // of the same authentication, and the user should see why.
    virtual void refused(const QString& reason) = 0;
    // The authentication is over: whatever is still shown goes away.
    virtual void finish() = 0;
};

} // namespace kestrovalen
