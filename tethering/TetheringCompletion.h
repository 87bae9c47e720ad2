#pragma once

#include "tethering/TetheringTypes.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Internal to the tethering library: the end of one operation that the network thread carries out for
// another thread, which waits for it or is called back.

enum TOpCode : std::uint8_t {
    ocOk = 0,
    ocFailed = 1,
    ocNotConnected = 2,
    ocTooLarge = 3,
    ocStopped = 4,
    ocTimeout = 5,
    ocRefused = 6, // the receiver answered, and would not take it; the connection goes on
};

struct TOpResult {
    TOpCode Code = ocFailed;
    QString Reason;
    TTetheringPairError PairError = peNone; // of a pairing
    TTetheringManagerInfoList Managers;
    TTetheringProfileInfoList Profiles;

    bool Ok() const { return Code == ocOk; }
};

// Finished once; later finishes are ignored.
class TCompletion {
public:
    TCompletion() = default;
    // Then runs once, on the thread that finishes the completion, instead of a waiter.
    explicit TCompletion(std::function<void(const TOpResult&)> Then) : fThen(std::move(Then)) {}

    void Finish(TOpResult Result);
    void Finish(TOpCode Code, const QString& Reason = {});
    // Waits until finished or the timeout; a timeout finishes it as ocTimeout.
    TOpResult Wait(std::chrono::milliseconds Timeout);
    bool IsFinished();

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fDone = false;
    TOpResult fResult;
    std::function<void(const TOpResult&)> fThen;
};
using TCompletionPtr = std::shared_ptr<TCompletion>;
