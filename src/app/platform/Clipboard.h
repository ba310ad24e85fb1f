#pragma once

#include <QObject>
#include <QString>

class QClipboard;

namespace kestrovalen {

class Scheduler;

// Copies secrets (the recovery key) so that they do not linger: clipboard
// managers are told not to keep them, and after a delay the clipboard is
// emptied, but only while it still holds what we put there.
class Clipboard : public QObject {
    Q_OBJECT
public:
    explicit Clipboard(Scheduler& scheduler, QObject* parent = nullptr);

    void copySecret(const QString& text, double seconds = 120);

    // The MIME type by which KDE's and other clipboard managers recognise a
    // secret and leave it out of their history.
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

private:
    void clearIfStillOurs(quint64 generation, quint64 changes, const QString& text);

    Scheduler& m_scheduler;
    QClipboard* m_clipboard;
    quint64 m_changes = 0;    // every change of the clipboard, ours included
    quint64 m_generation = 0; // our copies
};

} // namespace kestrovalen
