/*
 * Turns a time allowance into a fixed deadline that page() can only bring forward, while
 * cancelling goes through a flag shared by pointer.
 */
#include "kit/extraction/ReadingBudget.h"

#include "kit/extraction/RecognizerError.h"

#include <algorithm>

namespace kestrovalen {

ReadingBudget::ReadingBudget()
    : m_cancelled(std::make_shared<std::atomic<bool>>(false))
{
}

ReadingBudget::ReadingBudget(
    std::chrono::milliseconds total, std::optional<std::chrono::milliseconds> perPage, Clock clock)
    : m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
    , m_perPage(perPage)
    , m_cancelled(std::make_shared<std::atomic<bool>>(false))
{
    // Uses the member, since the parameter may have been moved from.
    m_deadline = m_clock() + total;
}

void ReadingBudget::onPage(std::function<void()> started)
{
    m_pageStarted = std::make_shared<std::function<void()>>(std::move(started));
}

ReadingBudget ReadingBudget::page() const
{
    // Runs before the page's deadline is set, so a slow callback uses up the file's time, not the
    // page's.
    if (m_pageStarted && *m_pageStarted)
        (*m_pageStarted)();
    ReadingBudget page = *this;
    // With 10 s left and 3 s per page, the page gets 3 s; with 2 s left, 2 s.
    if (m_deadline && m_perPage)
        page.m_deadline = std::min(*m_deadline, m_clock() + *m_perPage);
    return page;
}

void ReadingBudget::cancel() const
{
    m_cancelled->store(true);
}

bool ReadingBudget::cancelled() const
{
    return m_cancelled->load();
}

bool ReadingBudget::exhausted() const
{
    // Without a deadline the clock may be empty, so it must not be called.
    return cancelled() || (m_deadline && m_clock() >= *m_deadline);
}

void ReadingBudget::check() const
{
    if (cancelled())
        throw RecognizerError(RecognizerError::Case::cancelled);
    if (m_deadline && m_clock() >= *m_deadline)
        throw RecognizerError(RecognizerError::Case::tooSlow);
}

} // namespace kestrovalen
