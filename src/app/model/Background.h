#pragma once

#include <QFuture>
#include <QMetaObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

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

namespace detail {

// An outcome that can only move: a continuation then takes it out of its
// future instead of copying it, so the future keeps no reference that would
// free a large value wherever its last holder happens to be.
template <typename T>
struct Handed {
    Outcome<T> outcome;
    Handed() = default;
    explicit Handed(Outcome<T> value)
        : outcome(std::move(value))
    {
    }
    Handed(Handed&&) = default;
    Handed& operator=(Handed&&) = default;
    Handed(const Handed&) = delete;
    Handed& operator=(const Handed&) = delete;
};

// Hands a finished future's value to done through context's event queue.
// then(context, …) would call done at once, inside the caller's own call,
// when the work ended before the continuation was attached (a busy machine
// does that now and then): a caller that set its state after starting the
// work would see done run before it, or not at all in between.
template <typename T, typename Done>
void deliverLater(QFuture<T> future, QObject* context, Done done)
{
    future.then([context = QPointer<QObject>(context), done = std::move(done)](T value) mutable {
        if (context)
            QMetaObject::invokeMethod(
                context.data(),
                [done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); },
                Qt::QueuedConnection);
    });
}

} // namespace detail

// Runs work on the thread pool and hands its outcome to done on context's
// thread, from its event loop and never inside this call; nothing runs when
// context is gone by then. Exceptions never cross
// as exceptions: done looks at outcome.error.
// With a pool, the work runs on it (work that mostly waits, so that it
// does not hold up the shared pool).
template <typename Work, typename Done>
void inBackground(QObject* context, Work work, Done done, QThreadPool* pool = QThreadPool::globalInstance())
{
    using R = std::invoke_result_t<Work>;
    if constexpr (std::is_void_v<R>) {
        QFuture<std::exception_ptr> ran = QtConcurrent::run(pool, [work = std::move(work)]() -> std::exception_ptr {
            try {
                work();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        });
        detail::deliverLater(std::move(ran), context, std::move(done));
    } else {
        QFuture<detail::Handed<R>> ran = QtConcurrent::run(pool, [work = std::move(work)]() -> detail::Handed<R> {
            try {
                return detail::Handed<R> {Outcome<R> {work(), nullptr}};
            } catch (...) {
                return detail::Handed<R> {Outcome<R> {std::nullopt, std::current_exception()}};
            }
        });
        detail::deliverLater(std::move(ran), context,
                             [done = std::move(done)](detail::Handed<R> handed) mutable { done(std::move(handed.outcome)); });
    }
}

// Lets go of value on the thread pool: the last reference to a large value
// (a list of every document, a draft's page previews) frees it there instead
// of holding up the GUI thread.
template <typename T>
void releaseInBackground(T&& value)
{
    using Held = std::remove_cvref_t<T>;
    (void)QtConcurrent::run([held = Held(std::forward<T>(value))]() mutable { Held gone = std::move(held); });
}

// Continues on context's thread once future has finished, whatever its result.
template <typename T, typename Then>
void whenDone(QFuture<T> future, QObject* context, Then then)
{
    future.then(context, [then = std::move(then)](QFuture<T>) { then(); });
}

} // namespace kestrovalen
