/*
 * Keeps calls ordered by due time, then handle, so those due together run in the order they were
 * scheduled. Both advance() and runNext() pass the earliest entry to runAt(), which moves time to
 * its due moment before calling it.
 */
#include "VirtualTime.h"

namespace kestrovalen::test {

Scheduler::Handle VirtualScheduler::after(std::chrono::milliseconds delay, QObject* context, std::function<void()> fn)
{
    const Handle handle = m_next++;
    m_calls.emplace(std::pair {m_elapsed + std::max(delay, std::chrono::milliseconds(0)), handle},
                    Call {context, context != nullptr, std::move(fn)});
    return handle;
}

void VirtualScheduler::cancel(Handle handle)
{
    for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
        if (it->first.second == handle) {
            m_calls.erase(it);
            return;
        }
    }
}

void VirtualScheduler::runAt(std::multimap<std::pair<std::chrono::milliseconds, Handle>, Call>::iterator it)
{
    const auto due = it->first.first;
    Call call = std::move(it->second);
    // Removed before it runs, so the function may itself schedule or cancel calls.
    m_calls.erase(it);
    if (due > m_elapsed) {
        if (m_clock)
            m_clock->advance(due - m_elapsed);
        m_elapsed = due;
    }
    if (call.hadContext && !call.context)
        return;
    call.fn();
}

void VirtualScheduler::advance(std::chrono::milliseconds by)
{
    const auto end = m_elapsed + by;
    // The first entry is looked up afresh each round: in advance(100), a call at 50 that schedules
    // another 50 later gets that one run too.
    while (!m_calls.empty() && m_calls.begin()->first.first <= end)
        runAt(m_calls.begin());
    if (m_clock)
        m_clock->advance(end - m_elapsed);
    m_elapsed = end;
}

bool VirtualScheduler::runNext()
{
    if (m_calls.empty())
        return false;
    runAt(m_calls.begin());
    return true;
}

} // namespace kestrovalen::test
