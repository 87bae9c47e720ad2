#include "tethering/TetheringEngineHandle.h"

#include "tethering/TetheringHandOff.h"

#include <QThread>

// ---------------------------------------------------------------- TCompletion

void TCompletion::Finish(TOpResult Result) {
    {
        std::lock_guard lock(fMutex);
        if (fDone)
            return;
        fDone = true;
        fResult = std::move(Result);
    }
    fCondition.notify_all();
    if (fThen)
        std::exchange(fThen, nullptr)(fResult);
}

void TCompletion::Finish(TOpCode Code, const QString& Reason) {
    TOpResult result;
    result.Code = Code;
    result.Reason = Reason;
    Finish(std::move(result));
}

TOpResult TCompletion::Wait(std::chrono::milliseconds Timeout) {
    std::unique_lock lock(fMutex);
    fCondition.wait_for(lock, Timeout, [this] { return fDone; });
    if (!fDone) {
        fDone = true;
        fResult.Code = ocTimeout;
        fResult.Reason = QStringLiteral("timed out");
    }
    return fResult;
}

bool TCompletion::IsFinished() {
    std::lock_guard lock(fMutex);
    return fDone;
}

// ---------------------------------------------------------------- TTetheringEngineHandle

namespace {

// Finishes an operation whose call never reached the network thread: the engine went first and Qt
// dropped the call with it. Whoever waits then hears "stopped" at once instead of at its timeout.
// The network thread takes the completion in the call while the last reference to the guard may go on
// the posting thread: Qt destroys the call's copy of the capture on whichever thread drops the call
// object last, and that ordering lives in Qt's own reference count. The guard therefore orders the
// take and its own end itself, so it never relies on how the call object was released.
class TDropGuard {
public:
    explicit TDropGuard(TCompletionPtr Completion) : fDone(std::move(Completion)) {}
    ~TDropGuard() {
        TCompletionPtr dropped;
        {
            std::lock_guard lock(fMutex);
            dropped = std::move(fDone);
        }
        if (dropped)
            dropped->Finish(ocStopped, QStringLiteral("the manager stopped"));
    }
    TDropGuard(const TDropGuard&) = delete;
    TDropGuard& operator=(const TDropGuard&) = delete;

    TCompletionPtr Take() {
        std::lock_guard lock(fMutex);
        return std::exchange(fDone, nullptr);
    }

private:
    std::mutex fMutex;
    TCompletionPtr fDone;
};

} // namespace

void TTetheringEngineHandle::Attach(TTetheringEngine* Engine, QObject* Context) {
    std::lock_guard lock(fMutex);
    fEngine = Engine;
    fContext = Context;
}

void TTetheringEngineHandle::Detach() {
    std::lock_guard lock(fMutex);
    fEngine = nullptr;
    fContext = nullptr;
}

bool TTetheringEngineHandle::Post(TWork Work) {
    std::lock_guard lock(fMutex);
    if (!fEngine)
        return false;
    TTetheringEngine* engine = fEngine;
    return TetheringHandOff::Invoke(fContext, [engine, Work = std::move(Work)] { Work(*engine); });
}

TOpResult TTetheringEngineHandle::Run(const TOperation& Operation, int TimeoutMs) {
    {
        std::lock_guard lock(fMutex);
        if (fContext && fContext->thread() == QThread::currentThread())
            throw ETetheringException(QStringLiteral("a blocking tethering call on the network thread"));
    }
    auto done = std::make_shared<TCompletion>();
    auto guard = std::make_shared<TDropGuard>(done);
    if (!Post([guard, Operation](TTetheringEngine& Engine) { Operation(Engine, guard->Take()); }))
        done->Finish(ocStopped, QStringLiteral("the manager is not running"));
    // The engine answers within its own request time; this is only a backstop.
    return done->Wait(std::chrono::milliseconds(TimeoutMs));
}

void TTetheringEngineHandle::Start(const TOperation& Operation, std::function<void(const TOpResult&)> Then) {
    auto done = std::make_shared<TCompletion>(std::move(Then));
    auto guard = std::make_shared<TDropGuard>(done);
    if (!Post([guard, Operation](TTetheringEngine& Engine) { Operation(Engine, guard->Take()); }))
        done->Finish(ocStopped, QStringLiteral("the manager is not running"));
}
