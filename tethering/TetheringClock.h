#pragma once

#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>

// Time as the tethering code sees it: a monotonic clock in milliseconds and single-shot timers. The
// network thread uses the system clock; tests drive a session, a link or a limiter on a manual clock
// and move time on themselves, so that nothing they check depends on how busy the machine is.

// A timer that calls its handler once, Ms after Start, unless stopped or started again first. It
// never calls after it is destroyed.
class TTetheringTimer {
public:
    virtual ~TTetheringTimer() = default;
    virtual void Start(qint64 Ms) = 0;
    virtual void Stop() = 0;
    virtual bool IsActive() const = 0;
};

class TTetheringClock {
public:
    virtual ~TTetheringClock() = default;
    virtual qint64 NowMs() const = 0;
    // The timer belongs to the caller. On the system clock it must live on the thread that uses it.
    virtual std::unique_ptr<TTetheringTimer> CreateTimer(std::function<void()> Timeout) = 0;
};

// Milliseconds since the clock was made, and QTimer-based timers on the calling thread's event loop.
class TSystemClock final : public TTetheringClock {
public:
    TSystemClock();
    qint64 NowMs() const override;
    std::unique_ptr<TTetheringTimer> CreateTimer(std::function<void()> Timeout) override;

    // One clock serves every manager of the process.
    static TSystemClock& Instance();

private:
    qint64 fStartNs;
};

// Time that moves only when told to. Advance fires every timer that falls due, earliest first, at its
// own time, so that a timer started by another one's handler fires in the same advance if it falls
// within it. Single-threaded, as the sessions that use it.
class TManualClock final : public TTetheringClock {
public:
    TManualClock() = default;
    ~TManualClock() override;
    TManualClock(const TManualClock&) = delete;
    TManualClock& operator=(const TManualClock&) = delete;

    qint64 NowMs() const override { return fNow; }
    std::unique_ptr<TTetheringTimer> CreateTimer(std::function<void()> Timeout) override;
    void Advance(qint64 Ms);
    // The time until the next timer fires, or -1 when none is running.
    qint64 NextDueMs() const;

private:
    class TTimer;
    friend class TTimer;

    qint64 fNow = 0;
    quint64 fOrder = 0;
    // (due time, start order) -> timer: equal due times fire in the order they were started.
    std::map<std::pair<qint64, quint64>, TTimer*> fDue;
};
