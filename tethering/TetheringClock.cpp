/*
 * Gives the tethering code its time in two forms. The system clock counts milliseconds of the
 * steady clock from its own construction and wraps a QTimer for each timer it makes. The manual
 * clock keeps its running timers in a map sorted by due time, then start order: starting a timer
 * enters it, stopping or destroying takes it out, and Advance walks the map from the front, moving
 * the time to each due timer before firing it.
 */
#include "tethering/TetheringClock.h"

#include <QTimer>

#include <chrono>

// ---------------------------------------------------------------- system clock

namespace {

qint64 SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

class TSystemTimer final : public TTetheringTimer {
public:
    explicit TSystemTimer(std::function<void()> Timeout) : fTimer(new QTimer) {
        fTimer->setSingleShot(true);
        fTimer->setTimerType(Qt::PreciseTimer);
        // The QTimer is its own context object, so the handler runs on the thread the timer lives
        // on.
        QObject::connect(fTimer, &QTimer::timeout, fTimer, std::move(Timeout));
    }
    ~TSystemTimer() override {
        // The owner may go from inside the handler, while the QTimer is still delivering its signal.
        fTimer->stop();
        fTimer->disconnect();
        fTimer->deleteLater();
    }
    // A negative delay counts as 0, and even then the handler runs from the event loop, not inside
    // Start.
    void Start(qint64 Ms) override { fTimer->start(std::chrono::milliseconds(std::max<qint64>(Ms, 0))); }
    void Stop() override { fTimer->stop(); }
    bool IsActive() const override { return fTimer->isActive(); }

private:
    QTimer* fTimer;
};

} // namespace

TSystemClock::TSystemClock() : fStartNs(SteadyNs()) {}

qint64 TSystemClock::NowMs() const {
    return (SteadyNs() - fStartNs) / 1'000'000;
}

std::unique_ptr<TTetheringTimer> TSystemClock::CreateTimer(std::function<void()> Timeout) {
    return std::make_unique<TSystemTimer>(std::move(Timeout));
}

TSystemClock& TSystemClock::Instance() {
    static TSystemClock clock;
    return clock;
}

// ---------------------------------------------------------------- manual clock

class TManualClock::TTimer final : public TTetheringTimer {
public:
    TTimer(TManualClock* Clock, std::function<void()> Timeout) : fClock(Clock), fTimeout(std::move(Timeout)) {}
    ~TTimer() override { Stop(); }

    void Start(qint64 Ms) override {
        Stop();
        if (!fClock)
            return;
        // The start order makes each key unique: Start(50) at time 100 with fOrder at 7 gives
        // {150, 7}.
        fKey = {fClock->fNow + std::max<qint64>(Ms, 0), fClock->fOrder++};
        fClock->fDue.emplace(fKey, this);
        fActive = true;
    }
    void Stop() override {
        if (fActive && fClock)
            fClock->fDue.erase(fKey);
        fActive = false;
    }
    bool IsActive() const override { return fActive; }

    void Fire() {
        // Cleared before the handler runs, so that a Start from inside it is not undone
        // afterwards.
        fActive = false;
        fTimeout();
    }
    void ClockGone() {
        fActive = false;
        fClock = nullptr;
    }

private:
    TManualClock* fClock;
    std::function<void()> fTimeout;
    std::pair<qint64, quint64> fKey;
    bool fActive = false;
};

TManualClock::~TManualClock() {
    for (auto& [key, timer] : fDue)
        timer->ClockGone();
}

std::unique_ptr<TTetheringTimer> TManualClock::CreateTimer(std::function<void()> Timeout) {
    return std::make_unique<TTimer>(this, std::move(Timeout));
}

void TManualClock::Advance(qint64 Ms) {
    const qint64 until = fNow + std::max<qint64>(Ms, 0);
    while (!fDue.empty() && fDue.begin()->first.first <= until) {
        const auto first = fDue.begin();
        TTimer* timer = first->second;
        fNow = std::max(fNow, first->first.first);
        // Erased before firing, because the handler may start, stop or destroy timers; the loop
        // then looks at the front afresh. In Advance(100) from 0, a timer due at 30 whose handler
        // starts one of 50 ms sees that one fire at 80.
        fDue.erase(first);
        timer->Fire();
    }
    fNow = until;
}

qint64 TManualClock::NextDueMs() const {
    return fDue.empty() ? -1 : std::max<qint64>(fDue.begin()->first.first - fNow, 0);
}
