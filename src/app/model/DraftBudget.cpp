#include "app/model/DraftBudget.h"

#include <chrono>

namespace kestrovalen {

DraftsFullError::DraftsFullError()
    : TypedError(QStringLiteral("Es warten schon zu viele Dokumente auf Durchsicht. Lege sie zuerst ab oder verwirf "
                                "sie und füge die Datei dann noch einmal hinzu."))
{
}

DraftBudget::DraftBudget(qint64 bytes)
    : m_size(bytes)
{
}

qint64 DraftBudget::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

bool DraftBudget::wait(std::unique_lock<std::mutex>& lock, qint64 own, qint64 more, const std::function<bool()>& stop)
{
    // Others under way give back what they do not keep, or end; drafts
    // only go when the user has reviewed them.
    while (m_held + more > m_size) {
        if (m_underWay == 0) {
            // Alone, a file larger than the whole budget is let in, as no
            // waiting would make room for it.
            if (m_held == own)
                return true;
            throw DraftsFullError();
        }
        m_freed.wait_for(lock, std::chrono::milliseconds(100));
        if (stop && stop())
            return false;
    }
    return true;
}

std::shared_ptr<DraftBudget::Share> DraftBudget::take(qint64 bytes, const std::function<bool()>& stop)
{
    std::shared_ptr<Share> share(new Share(shared_from_this()));
    if (!share->growTo(bytes, stop))
        return nullptr;
    return share;
}

DraftBudget::Share::Share(std::shared_ptr<DraftBudget> budget)
    : m_budget(std::move(budget))
{
}

DraftBudget::Share::~Share()
{
    {
        std::lock_guard lock(m_budget->m_mutex);
        m_budget->m_held -= m_bytes;
        if (m_underWay)
            m_budget->m_underWay -= m_bytes;
    }
    m_budget->m_freed.notify_all();
}

bool DraftBudget::Share::growTo(qint64 bytes, const std::function<bool()>& stop)
{
    std::unique_lock lock(m_budget->m_mutex);
    const qint64 more = bytes - m_bytes;
    if (more <= 0)
        return true;
    // What this share holds under way does not make it wait for itself.
    const qint64 ownUnderWay = m_underWay ? m_bytes : 0;
    m_budget->m_underWay -= ownUnderWay;
    const auto restore = [&] { m_budget->m_underWay += ownUnderWay; };
    bool admitted = false;
    try {
        admitted = m_budget->wait(lock, m_bytes, more, stop);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    if (!admitted)
        return false;
    m_budget->m_held += more;
    if (m_underWay)
        m_budget->m_underWay += more;
    m_bytes = bytes;
    return true;
}

void DraftBudget::Share::settle(qint64 bytes)
{
    {
        std::lock_guard lock(m_budget->m_mutex);
        m_budget->m_held += bytes - m_bytes;
        if (m_underWay)
            m_budget->m_underWay -= m_bytes;
        m_underWay = false;
        m_bytes = bytes;
    }
    m_budget->m_freed.notify_all();
}

qint64 DraftBudget::Share::bytes() const
{
    std::lock_guard lock(m_budget->m_mutex);
    return m_bytes;
}

} // namespace kestrovalen
