#pragma once

#include <QMetaObject>
#include <QObject>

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
    auto mark = std::make_shared<char>(0);
    __tsan_release(mark.get());
    const bool posted = QMetaObject::invokeMethod(
        Context,
        [mark, Work = std::forward<F>(Work)]() mutable {
            __tsan_acquire(mark.get());
            Work();
            __tsan_release(mark.get());
        },
        Type);
    if (Type == Qt::BlockingQueuedConnection)
        __tsan_acquire(mark.get());
    return posted;
#else
    return QMetaObject::invokeMethod(Context, std::forward<F>(Work), Type);
#endif
}

} // namespace TetheringHandOff
