#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrovalen {

// How long the reading of one file may take, in all and per page, and a way
// to stop it from outside. It is checked between pages and, through their
// callbacks, while the PDF reader and the recognition engine work, so that
// no page holds a reading past its end. Copies share one cancel; checks are
// safe from any thread.
class ReadingBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // No time limit; ends only when cancelled.
    ReadingBudget();
    // Ends `total` after now on `clock` (the steady clock when empty); each
    // page taken with page() has at most `perPage` of it.
    explicit ReadingBudget(std::chrono::milliseconds total, std::optional<std::chrono::milliseconds> perPage = {},
        Clock clock = {});

    // The budget of one page that starts now: the rest of this one, at most
    // the time per page. Shares this budget's cancel.
    [[nodiscard]] ReadingBudget page() const;

    // Called each time a page's budget is taken, from the thread that takes
    // it; copies made after this share it.
    void onPage(std::function<void()> started);

    // Ends the reading at its next check.
    void cancel() const;
    [[nodiscard]] bool cancelled() const;
    // True when the reading must end, cancelled or out of time.
    [[nodiscard]] bool exhausted() const;
    // Throws RecognizerError (cancelled or tooSlow) when the reading must end.
    void check() const;

private:
    Clock m_clock;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;
    std::optional<std::chrono::milliseconds> m_perPage;
    std::shared_ptr<std::atomic<bool>> m_cancelled;
    std::shared_ptr<std::function<void()>> m_pageStarted;
};

} // namespace kestrovalen
