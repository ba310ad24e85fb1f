#pragma once

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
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

template <typename T, typename Then>
constexpr bool takesFuture = std::is_invocable_v<Then&, QFuture<T>>;

template <typename T, typename Then>
auto continuationResult()
{
    if constexpr (takesFuture<T, Then>)
        return std::type_identity<std::invoke_result_t<Then&, QFuture<T>>> {};
    else if constexpr (std::is_void_v<T>)
        return std::type_identity<std::invoke_result_t<Then&>> {};
    else
        return std::type_identity<std::invoke_result_t<Then&, T>> {};
}

template <typename T, typename Then>
using ContinuationResult = typename decltype(continuationResult<T, Then>())::type;

template <typename R, typename Call>
void fulfil(QPromise<R>& promise, Call&& call)
{
    if constexpr (std::is_void_v<R>)
        call();
    else
        promise.addResult(call());
}

// Runs then on a finished future as QFuture::then would: a continuation
// that takes the future sees every outcome but a plain cancel, one that
// takes the value runs only on a value and passes errors and cancels on.
template <typename T, typename R, typename Then>
void runContinuation(QFuture<T> finished, QPromise<R>& promise, Then& then)
{
    std::exception_ptr error;
    try {
        finished.waitForFinished();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        if (!error && finished.isCanceled()) {
            promise.future().cancel();
        } else if constexpr (takesFuture<T, Then>) {
            fulfil(promise, [&] { return then(finished); });
        } else if (error) {
            promise.setException(error);
        } else if constexpr (std::is_void_v<T>) {
            fulfil(promise, [&] { return then(); });
        } else if constexpr (std::is_copy_constructible_v<T>) {
            fulfil(promise, [&] { return then(finished.result()); });
        } else {
            fulfil(promise, [&] { return then(finished.takeResult()); });
        }
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

} // namespace detail

// Continues with future's outcome on context's thread (the caller's), from
// its event loop and never inside this call, even when future has already
// finished: a caller that sets its state after starting the work sees that
// state first. Once context is gone nothing runs, and the returned future is
// cancelled. Not QFuture::then(context, …): that runs at once on a finished
// future, and touches context from the worker's thread while context may be
// being destroyed; a watcher owned by context hears of the end under the
// future's own lock.
template <typename T, typename Then>
QFuture<detail::ContinuationResult<T, Then>> continueLater(QFuture<T> future, QObject* context, Then then)
{
    using R = detail::ContinuationResult<T, Then>;
    auto promise = std::make_shared<QPromise<R>>();
    promise->start();
    QFuture<R> result = promise->future();
    auto* watcher = new QFutureWatcher<T>(context);
    QObject::connect(watcher, &QFutureWatcherBase::finished, context,
                     [watcher, promise, then = std::move(then)]() mutable {
                         watcher->deleteLater();
                         detail::runContinuation(watcher->future(), *promise, then);
                     });
    watcher->setFuture(future);
    return result;
}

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
        continueLater(std::move(ran), context, std::move(done));
    } else {
        QFuture<detail::Handed<R>> ran = QtConcurrent::run(pool, [work = std::move(work)]() -> detail::Handed<R> {
            try {
                return detail::Handed<R> {Outcome<R> {work(), nullptr}};
            } catch (...) {
                return detail::Handed<R> {Outcome<R> {std::nullopt, std::current_exception()}};
            }
        });
        continueLater(std::move(ran), context,
                      [done = std::move(done)](detail::Handed<R> handed) mutable { done(std::move(handed.outcome)); });
    }
}

// Hands fn from any thread to the GUI thread, where it runs with context only
// while context still lives. Posted to the application, not to context: a
// worker must not touch an object that the GUI thread may be destroying.
template <typename T, typename Fn>
void postWhileAlive(QPointer<T> context, Fn fn)
{
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app,
            [context = std::move(context), fn = std::move(fn)]() mutable {
                if (context)
                    fn(*context);
            },
            Qt::QueuedConnection);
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
    continueLater(std::move(future), context, [then = std::move(then)](QFuture<T>) { then(); });
}

} // namespace kestrovalen
