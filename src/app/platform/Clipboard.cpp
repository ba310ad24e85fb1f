#include "app/platform/Clipboard.h"

#include "app/platform/Scheduler.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <cmath>

namespace kestrovalen {

Clipboard::Clipboard(Scheduler& scheduler, QObject* parent)
    : QObject(parent)
    , m_scheduler(scheduler)
    , m_clipboard(QGuiApplication::clipboard())
{
    connect(m_clipboard, &QClipboard::dataChanged, this, [this] { ++m_changes; });
    // At exit the platform hands the clipboard to a clipboard manager, which
    // would keep the secret beyond any delay.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &Clipboard::clearIfOurs);
}

Clipboard::~Clipboard()
{
    clearIfOurs();
}

void Clipboard::copySecret(const QString& text, double seconds)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(passwordManagerHint), QByteArrayLiteral("secret"));
    m_clipboard->setMimeData(data);
    m_secret = text;
    m_changesAtCopy = m_changes;

    const quint64 generation = ++m_generation;
    const quint64 changes = m_changes;
    const auto delay = std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000));
    m_scheduler.after(delay, this, [this, generation, changes] { clearIfStillOurs(generation, changes); });
}

void Clipboard::clearIfOurs()
{
    clearIfStillOurs(m_generation, m_changesAtCopy);
}

void Clipboard::clearIfStillOurs(quint64 generation, quint64 changes)
{
    // A later copy of ours schedules its own clearing.
    if (generation != m_generation || m_secret.isEmpty())
        return;
    const QMimeData* data = m_clipboard->mimeData();
    // Some platforms report our own copy once more after the fact; while we
    // still own the selection that is no copy by anyone else.
    const bool ours = data && data->text() == m_secret && (changes == m_changes || m_clipboard->ownsClipboard());
    if (ours)
        m_clipboard->clear();
    // Either way the secret has left the clipboard, and need not be kept here.
    m_secret.clear();
}

} // namespace kestrovalen
