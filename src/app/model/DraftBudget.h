#pragma once

#include "kit/core/TypedError.h"

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrovalen {

// Refused because the drafts waiting for review leave no room for the file.
class DraftsFullError : public TypedError {
public:
    DraftsFullError();
};

// The memory that imports hold, from a file as it is read to its draft
// waiting for review: the file's bytes, what its readers may answer, and
// the draft made of them. All of it stays within one budget, whatever
// readers answer, so that the application stays within its memory. A file
// waits while others under way leave it no room; with none under way, one
// that does not fit beside the drafts waiting is refused (DraftsFullError),
// as only the user's review makes room then. Safe to use from any thread.
class DraftBudget : public std::enable_shared_from_this<DraftBudget> {
public:
    explicit DraftBudget(qint64 bytes);

    // What one file holds of the budget, given back when the last copy goes.
    class Share {
    public:
        ~Share();
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        // Grows to `bytes`, waiting for room as take() does; false when
        // `stop` said to stop.
        [[nodiscard]] bool growTo(qint64 bytes, const std::function<bool()>& stop);
        // What its draft holds: no longer under way, so that files no
        // longer wait for it.
        void settle(qint64 bytes);
        [[nodiscard]] qint64 bytes() const;

    private:
        friend class DraftBudget;
        explicit Share(std::shared_ptr<DraftBudget> budget);
        std::shared_ptr<DraftBudget> m_budget;
        qint64 m_bytes = 0;
        bool m_underWay = true;
    };

    // A share of `bytes` for a file under way; none when `stop` said to stop.
    [[nodiscard]] std::shared_ptr<Share> take(qint64 bytes, const std::function<bool()>& stop);

    [[nodiscard]] qint64 size() const { return m_size; }
    // What all shares hold now.
    [[nodiscard]] qint64 held() const;

private:
    // Waits until `more` fits beside what is held; `own` is held by the
    // share that asks. Throws DraftsFullError when only drafts hold the rest.
    bool wait(std::unique_lock<std::mutex>& lock, qint64 own, qint64 more, const std::function<bool()>& stop);

    const qint64 m_size;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    qint64 m_held = 0;
    qint64 m_underWay = 0; // of m_held
};

} // namespace kestrovalen
