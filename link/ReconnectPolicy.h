#pragma once

#include "link/SessionError.h"

#include <cstdint>
#include <optional>

// When a companion tries again to reach a desktop that went away, and when it stops.
//
// After a loss the first try waits FirstDelayMs. Each try that fails waits longer for the next one:
// RetryDelayMs after the first failure, Backoff times the wait before it after each later one, never
// more than MaxDelayMs. After MaxAttempts tries (0: no limit) the companion gives up, and at once when
// a try fails for a reason that trying again cannot mend: a password is wanted or was wrong, or the
// desktop is too old for the password.
//
// A try that connects does not yet wipe the slate: a desktop that drops the connection again before it
// acknowledges anything (one that cannot take a message, say, and closes the connection on it) would
// otherwise be reconnected to for ever. The count and the waits start again once the desktop has
// acknowledged something on the new connection.
//
// What went out on a lost connection without an answer may go again for ResendWindowMs after the loss:
// the desktop knows it for a repeat only that long. After that it must be sent the drawing afresh.
//
// Time is the caller's, in milliseconds on any monotonic clock.
struct TReconnectRules {
    std::int64_t FirstDelayMs = 0;
    std::int64_t RetryDelayMs = 1000;
    double Backoff = 2.0;
    std::int64_t MaxDelayMs = 30'000;
    int MaxAttempts = 0;
};

enum class TReconnectAction : std::uint8_t {
    raTry,    // connect again now
    raWait,   // connect again after WaitMs
    raGiveUp, // stop trying: Reason says why
    raNone,   // connected, or nothing lost
};

struct TReconnectStep {
    TReconnectAction Action = TReconnectAction::raNone;
    std::int64_t WaitMs = 0;
    // Why the policy gave up: the error of the last failed try, or seLost when the connection went
    // after the last try allowed.
    TSessionError Reason = TSessionError::seNone;
};

class TReconnectPolicy {
public:
    explicit TReconnectPolicy(const TReconnectRules& Rules = {}, std::int64_t ResendWindowMs = 0)
        : fRules(Rules), fResendWindowMs(ResendWindowMs) {}

    // The connection went at NowMs; Unanswered: sends on it had no answer yet. A loss noticed again
    // while the tries go on changes nothing.
    TReconnectStep Lost(std::int64_t NowMs, bool Unanswered);
    // A try failed with Error. A try after the policy gave up is the user asking again: it starts a
    // new count.
    TReconnectStep Failed(TSessionError Error, std::int64_t NowMs);
    // A try connected.
    void Connected();
    // The desktop acknowledged something on the connection: the next loss starts a new count.
    void Acknowledged();
    // What waited from the lost connection is no longer kept: nothing of it can be sent twice.
    void Discarded() { fLostAtMs.reset(); }

    // What to do at NowMs.
    TReconnectStep Next(std::int64_t NowMs) const;
    // Whether what went unanswered on the lost connection may go again at NowMs.
    bool ResendIsSafe(std::int64_t NowMs) const;
    // Tries that failed or connected since the count last started.
    int Attempts() const { return fAttempts; }
    const TReconnectRules& Rules() const { return fRules; }

private:
    enum class TState : std::uint8_t { stConnected, stTrying, stGaveUp };

    TReconnectStep GiveUp(TSessionError Reason);
    TReconnectStep WaitUntil(std::int64_t AtMs, std::int64_t NowMs);
    // The wait after Failures failed tries.
    std::int64_t DelayAfter(int Failures) const;

    TReconnectRules fRules;
    std::int64_t fResendWindowMs;
    TState fState = TState::stConnected;
    int fAttempts = 0;
    std::int64_t fNextTryMs = 0;
    TSessionError fGaveUpFor = TSessionError::seNone;
    // When sends last went unanswered with a lost connection.
    std::optional<std::int64_t> fLostAtMs;
};
