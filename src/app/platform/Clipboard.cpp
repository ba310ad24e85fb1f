#include "app/platform/Clipboard.h"

#include "app/platform/Scheduler.h"

#include <QClipboard>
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
}

void Clipboard::copySecret(const QString& text, double seconds)
{
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(passwordManagerHint), QByteArrayLiteral("secret"));
    m_clipboard->setMimeData(data);

    const quint64 generation = ++m_generation;
    const quint64 changes = m_changes;
    const auto delay = std::chrono::milliseconds(std::llround(std::max(0.0, seconds) * 1000));
    m_scheduler.after(delay, this, [this, generation, changes, text] { clearIfStillOurs(generation, changes, text); });
}

void Clipboard::clearIfStillOurs(quint64 generation, quint64 changes, const QString& text)
{
    // A later copy of ours schedules its own clearing.
    if (generation != m_generation)
        return;
    const QMimeData* data = m_clipboard->mimeData();
    if (!data || data->text() != text)
        return;
    // Some platforms report our own copy once more after the fact; while we
    // still own the selection that is no copy by anyone else.
    if (changes != m_changes && !m_clipboard->ownsClipboard())
        return;
    m_clipboard->clear();
}

} // namespace kestrovalen
