#pragma once

#include <QObject>
#include <QString>

class QClipboard;

namespace kestrovalen {

class Scheduler;

// Copies secrets (the recovery key) so that they do not linger: clipboard
// managers are told not to keep them, and after a delay the clipboard is
// emptied, but only while it still holds what we put there. The same holds
// when the application quits or this object goes, so that nothing is left
// behind for a clipboard manager to save.
class Clipboard : public QObject {
    Q_OBJECT
public:
    explicit Clipboard(Scheduler& scheduler, QObject* parent = nullptr);
    ~Clipboard() override;

    void copySecret(const QString& text, double seconds = 120);
    // Empties the clipboard when it still holds our last secret.
    void clearIfOurs();

    // The MIME type by which KDE's and other clipboard managers recognise a
    // secret and leave it out of their history.
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

private:
    void clearIfStillOurs(quint64 generation, quint64 changes);

    Scheduler& m_scheduler;
    QClipboard* m_clipboard;
    quint64 m_changes = 0;    // every change of the clipboard, ours included
    quint64 m_generation = 0; // our copies
    quint64 m_changesAtCopy = 0;
    QString m_secret;         // the last copy, until it is cleared or replaced
};

} // namespace kestrovalen
