#include "link/ReconnectPolicy.h"

#include <algorithm>

namespace {

// Failures no later try can mend: the user has to give a password, or the desktop has to be updated.
bool Final(TSessionError Error) {
    return Error == TSessionError::sePasswordRequired || Error == TSessionError::seWrongPassword ||
           Error == TSessionError::seUnsupported;
}

} // namespace

TReconnectStep TReconnectPolicy::Lost(std::int64_t NowMs, bool Unanswered) {
    if (Unanswered)
        fLostAtMs = NowMs;
    if (fState != TState::stConnected)
        return Next(NowMs);
    if (fAttempts == 0)
        return WaitUntil(NowMs + fRules.FirstDelayMs, NowMs);
    // The try that made this connection is not over until the desktop acknowledges something on it.
    if (fRules.MaxAttempts > 0 && fAttempts >= fRules.MaxAttempts)
        return GiveUp(TSessionError::seLost);
    return WaitUntil(NowMs + DelayAfter(fAttempts), NowMs);
}

TReconnectStep TReconnectPolicy::Failed(TSessionError Error, std::int64_t NowMs) {
    if (fState == TState::stGaveUp)
        fAttempts = 0;
    ++fAttempts;
    if (Final(Error) || (fRules.MaxAttempts > 0 && fAttempts >= fRules.MaxAttempts))
        return GiveUp(Error);
    return WaitUntil(NowMs + DelayAfter(fAttempts), NowMs);
}

void TReconnectPolicy::Connected() {
    // A connection made while trying is a try; one made after giving up is the user's, like the first.
    if (fState == TState::stTrying)
        ++fAttempts;
    else if (fState == TState::stGaveUp)
        fAttempts = 0;
    fState = TState::stConnected;
    fLostAtMs.reset();
}

void TReconnectPolicy::Acknowledged() {
    if (fState == TState::stConnected)
        fAttempts = 0;
}

TReconnectStep TReconnectPolicy::Next(std::int64_t NowMs) const {
    switch (fState) {
    case TState::stConnected:
        return {};
    case TState::stGaveUp:
        return {TReconnectAction::raGiveUp, 0, fGaveUpFor};
    case TState::stTrying:
        break;
    }
    if (NowMs >= fNextTryMs)
        return {TReconnectAction::raTry, 0, TSessionError::seNone};
    return {TReconnectAction::raWait, fNextTryMs - NowMs, TSessionError::seNone};
}

bool TReconnectPolicy::ResendIsSafe(std::int64_t NowMs) const {
    return !fLostAtMs || NowMs - *fLostAtMs < fResendWindowMs;
}

TReconnectStep TReconnectPolicy::GiveUp(TSessionError Reason) {
    fState = TState::stGaveUp;
    fGaveUpFor = Reason;
    return {TReconnectAction::raGiveUp, 0, Reason};
}

TReconnectStep TReconnectPolicy::WaitUntil(std::int64_t AtMs, std::int64_t NowMs) {
    fState = TState::stTrying;
    fNextTryMs = AtMs;
    return Next(NowMs);
}

std::int64_t TReconnectPolicy::DelayAfter(int Failures) const {
    // Grown a step at a time and stopped at the ceiling, so that no count of failures overflows it.
    double delay = static_cast<double>(fRules.RetryDelayMs);
    const auto ceiling = static_cast<double>(std::max(fRules.MaxDelayMs, fRules.RetryDelayMs));
    for (int i = 1; i < Failures && delay < ceiling; ++i)
        delay *= std::max(1.0, fRules.Backoff);
    return static_cast<std::int64_t>(std::min(delay, ceiling));
}
