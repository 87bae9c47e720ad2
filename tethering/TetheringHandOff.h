#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace TetheringHandOff {

#if defined(__SANITIZE_THREAD__)
// The work as the target thread's queue holds it. invokeMethod moves it into the queued call last of
// all, so the mark made by that move comes after every write of the call and covers them.
template <typename F>
struct TPublished {
    F Work;
    char* Queue;

    TPublished(F&& Callable, char* TargetQueue) : Work(std::move(Callable)), Queue(TargetQueue) {}
    TPublished(TPublished&& Other) noexcept : Work(std::move(Other.Work)), Queue(Other.Queue) { __tsan_release(Queue); }
    TPublished(const TPublished& Other) : Work(Other.Work), Queue(Other.Queue) { __tsan_release(Queue); }

    void operator()() {
        // The thread's own queue, not the Queue member: that is one of the writes the mark covers.
        char* self = reinterpret_cast<char*>(QThread::currentThread());
        __tsan_acquire(self);
        Work();
        __tsan_release(self + 1);
    }
};
#endif

// QMetaObject::invokeMethod, with the hand-over made visible to the thread sanitizer. Qt's queued
// calls synchronise through Qt's own futex-based locks, which the sanitizer cannot see unless Qt itself
// was built with it; without these marks every queued call looks like a race.
template <typename F>
bool Invoke(QObject* Context, F&& Work, Qt::ConnectionType Type = Qt::QueuedConnection) {
#if defined(__SANITIZE_THREAD__)
    // Modelled on what Qt does: the target thread's event queue is one lock that posting takes and
    // the target takes before it runs the call. Its QThread object stands for that lock; one byte on
    // stands for the way back from a blocking call.
    char* queue = reinterpret_cast<char*>(Context->thread());
    using TWork = std::decay_t<F>;
    const bool posted =
        QMetaObject::invokeMethod(Context, TPublished<TWork>(TWork(std::forward<F>(Work)), queue), Type);
    if (Type == Qt::BlockingQueuedConnection)
        __tsan_acquire(queue + 1);
    return posted;
#else
    return QMetaObject::invokeMethod(Context, std::forward<F>(Work), Type);
#endif
}

} // namespace TetheringHandOff
