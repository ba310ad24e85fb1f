#pragma once

#include <QFuture>
#include <QPromise>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>

namespace kestrovalen {

// A model operation's answer to its caller, finished exactly once.
template <typename T>
class Answer {
public:
    Answer()
        : m_promise(std::make_shared<QPromise<T>>())
    {
        m_promise->start();
    }
    QFuture<T> future() const { return m_promise->future(); }
    template <typename U = T>
    void finish(U&& value) const
        requires(!std::is_void_v<T>)
    {
        m_promise->addResult(std::forward<U>(value));
        m_promise->finish();
    }
    void finish() const
        requires std::is_void_v<T>
    {
        m_promise->finish();
    }
    void fail(std::exception_ptr error) const
    {
        m_promise->setException(error);
        m_promise->finish();
    }

private:
    std::shared_ptr<QPromise<T>> m_promise;
};

template <typename T>
QFuture<T> readyFuture(T value)
{
    Answer<T> answer;
    answer.finish(std::move(value));
    return answer.future();
}

inline QFuture<void> readyFuture()
{
    Answer<void> answer;
    answer.finish();
    return answer.future();
}

// The outcome of work done off the GUI thread: its value or what it threw.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

// Runs work on the thread pool and hands its outcome to done on context's
// thread; nothing runs when context is gone by then. Exceptions never cross
// as exceptions: done looks at outcome.error.
template <typename Work, typename Done>
void inBackground(QObject* context, Work work, Done done)
{
    using R = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<R>) {
        QtConcurrent::run([work = std::move(work)]() -> std::exception_ptr {
            try {
                work();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        }).then(context, [done = std::move(done)](std::exception_ptr error) { done(error); });
    } else {
        QtConcurrent::run([work = std::move(work)]() -> Outcome<R> {
            try {
                return Outcome<R> {work(), nullptr};
            } catch (...) {
                return Outcome<R> {std::nullopt, std::current_exception()};
            }
        }).then(context, [done = std::move(done)](Outcome<R> outcome) { done(std::move(outcome)); });
    }
}

// Continues on context's thread once future has finished, whatever its result.
template <typename T, typename Then>
void whenDone(QFuture<T> future, QObject* context, Then then)
{
    future.then(context, [then = std::move(then)](QFuture<T>) { then(); });
}

} // namespace kestrovalen
