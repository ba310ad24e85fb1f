#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace kestrovalen {

// The modal file panels and confirmations that model operations run inside
// themselves. Each waits for the user's answer, however long it takes and a
// lock of the application in between included. Tests answer them without a
// screen.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Local paths chosen, empty when cancelled. `filters` as QFileDialog takes them.
    virtual QStringList openFiles(const QString& title, const QString& filters, bool multiple) = 0;
    virtual std::optional<QString> saveFile(const QString& title, const QString& suggestedName,
                                            const QString& filters, const QString& message) = 0;
    // A folder to save into; `title` says what will be written there.
    virtual std::optional<QString> chooseFolder(const QString& title) = 0;
    // True only when the confirming button was chosen.
    virtual bool confirm(const QString& title, const QString& text, const QString& confirmLabel, bool destructive) = 0;
    // A result the user acknowledges with the one default button.
    virtual void inform(const QString& title, const QString& text) = 0;
};

} // namespace kestrovalen
