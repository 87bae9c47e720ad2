#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <memory>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace TetheringHandOff {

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
    __tsan_release(queue);
    const bool posted = QMetaObject::invokeMethod(
        Context,
        [Work = std::forward<F>(Work)]() mutable {
            char* self = reinterpret_cast<char*>(QThread::currentThread());
            __tsan_acquire(self);
            Work();
            __tsan_release(self + 1);
        },
        Type);
    if (Type == Qt::BlockingQueuedConnection)
        __tsan_acquire(queue + 1);
    return posted;
#else
    return QMetaObject::invokeMethod(Context, std::forward<F>(Work), Type);
#endif
}

} // namespace TetheringHandOff
