// The reconnect policy on a clock the test moves: timelines of losses, failed tries, connections and
// acknowledgements, with what the policy says after each (try, wait how long, give up and why, or
// nothing to do) and whether what went unanswered may still go again.
#include "link/ReconnectPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

TReconnectStep Try() {
    return {TReconnectAction::raTry, 0, TSessionError::seNone};
}
TReconnectStep Wait(std::int64_t Ms) {
    return {TReconnectAction::raWait, Ms, TSessionError::seNone};
}
TReconnectStep GiveUp(TSessionError Reason) {
    return {TReconnectAction::raGiveUp, 0, Reason};
}
TReconnectStep Nothing() {
    return {};
}

enum TEventKind { ekLost, ekLostUnanswered, ekFailed, ekConnected, ekAcknowledged, ekDiscarded, ekLook };

struct TEvent {
    TEventKind Kind = ekLook;
    std::int64_t AtMs = 0;
    TSessionError Error = TSessionError::seNone;
    // What the policy says at AtMs after the event; Lost and Failed also return it.
    TReconnectStep Then;
    std::optional<bool> ResendIsSafe;
};

TEvent Lost(std::int64_t AtMs, TReconnectStep Then) {
    return {ekLost, AtMs, TSessionError::seNone, Then, std::nullopt};
}
// Lost with sends on the connection that had no answer.
TEvent LostUnanswered(std::int64_t AtMs, TReconnectStep Then) {
    return {ekLostUnanswered, AtMs, TSessionError::seNone, Then, std::nullopt};
}
TEvent Failed(std::int64_t AtMs, TSessionError Error, TReconnectStep Then) {
    return {ekFailed, AtMs, Error, Then, std::nullopt};
}
TEvent Connected(std::int64_t AtMs) {
    return {ekConnected, AtMs, TSessionError::seNone, Nothing(), std::nullopt};
}
TEvent Acknowledged(std::int64_t AtMs) {
    return {ekAcknowledged, AtMs, TSessionError::seNone, Nothing(), std::nullopt};
}
TEvent Discarded(std::int64_t AtMs, TReconnectStep Then) {
    return {ekDiscarded, AtMs, TSessionError::seNone, Then, std::nullopt};
}
// Only asks the policy.
TEvent Look(std::int64_t AtMs, TReconnectStep Then) {
    return {ekLook, AtMs, TSessionError::seNone, Then, std::nullopt};
}
TEvent Resend(std::int64_t AtMs, TReconnectStep Then, bool Safe) {
    return {ekLook, AtMs, TSessionError::seNone, Then, Safe};
}

// An app that tries again every second, for ever; a command that tries once at once; a policy that
// doubles its wait from half a second up to four, three tries at most.
const TReconnectRules EvenPace{1000, 1000, 1.0, 1000, 0};
const TReconnectRules OnceAtOnce{0, 1000, 2.0, 30'000, 1};
const TReconnectRules Doubling{0, 500, 2.0, 4000, 3};
const TReconnectRules DoublingForEver{0, 500, 2.0, 4000, 0};
constexpr std::int64_t Window = 19'000;

struct TCase {
    std::string Name;
    TReconnectRules Rules;
    std::vector<TEvent> Events;
};

std::ostream& operator<<(std::ostream& Out, const TCase& Case) {
    return Out << Case.Name;
}

std::string Describe(const TReconnectStep& Step) {
    switch (Step.Action) {
    case TReconnectAction::raTry:
        return "try";
    case TReconnectAction::raWait:
        return "wait " + std::to_string(Step.WaitMs) + " ms";
    case TReconnectAction::raGiveUp:
        return "give up for " + std::to_string(int(Step.Reason));
    case TReconnectAction::raNone:
        break;
    }
    return "nothing";
}

class ReconnectPolicyTest : public testing::TestWithParam<TCase> {};

} // namespace

TEST_P(ReconnectPolicyTest, SaysWhatToDoNext) {
    TReconnectPolicy policy(GetParam().Rules, Window);
    std::size_t index = 0;
    for (const TEvent& event : GetParam().Events) {
        SCOPED_TRACE("event " + std::to_string(index++) + " at " + std::to_string(event.AtMs) + " ms");
        std::optional<TReconnectStep> returned;
        switch (event.Kind) {
        case ekLost:
        case ekLostUnanswered:
            returned = policy.Lost(event.AtMs, event.Kind == ekLostUnanswered);
            break;
        case ekFailed:
            returned = policy.Failed(event.Error, event.AtMs);
            break;
        case ekConnected:
            policy.Connected();
            break;
        case ekAcknowledged:
            policy.Acknowledged();
            break;
        case ekDiscarded:
            policy.Discarded();
            break;
        case ekLook:
            break;
        }
        if (returned) {
            EXPECT_EQ(Describe(*returned), Describe(event.Then));
        }
        EXPECT_EQ(Describe(policy.Next(event.AtMs)), Describe(event.Then));
        if (event.ResendIsSafe) {
            EXPECT_EQ(policy.ResendIsSafe(event.AtMs), *event.ResendIsSafe);
        }
    }
}

using enum TSessionError;

INSTANTIATE_TEST_SUITE_P(
    Timelines, ReconnectPolicyTest,
    testing::Values(
        TCase{"NothingToDoWhileConnected", EvenPace, {Look(0, Nothing()), Connected(10), Acknowledged(20)}},
        // The first try waits FirstDelayMs from the loss; the wait shrinks as the clock moves; the
        // pace stays even however many tries fail, and a connection ends the tries.
        TCase{"EvenPaceForEver",
              EvenPace,
              {Lost(1000, Wait(1000)), Look(1400, Wait(600)), Look(2000, Try()), Look(2600, Try()),
               Failed(2600, seNoDesktop, Wait(1000)), Failed(3600, seRefused, Wait(1000)),
               Failed(4600, seRateLimited, Wait(1000)), Failed(5600, seLost, Wait(1000)),
               Failed(6600, seNoProfile, Wait(1000)), Look(7599, Wait(1)), Look(7600, Try()), Connected(7650)}},
        // A loss noticed again (the desktop's goodbye after a failed send) keeps the try when it was.
        TCase{"ALossNoticedTwiceKeepsItsTry", EvenPace, {Lost(0, Wait(1000)), Lost(600, Wait(400))}},
        TCase{"OnceAtOnceThenGivesUp",
              OnceAtOnce,
              {Lost(500, Try()), Failed(800, seLost, GiveUp(seLost)), Look(60'000, GiveUp(seLost)),
               Lost(60'000, GiveUp(seLost))}},
        // An open that fails before any loss starts the count as well.
        TCase{"AFirstOpenThatFailsCounts", Doubling,
              {Failed(0, seNoDesktop, Wait(500)), Failed(500, seNoDesktop, Wait(1000)),
               Failed(1500, seNoDesktop, GiveUp(seNoDesktop))}},
        TCase{"BackoffDoublesUpToTheCeiling",
              DoublingForEver,
              {Lost(0, Try()), Failed(0, seLost, Wait(500)), Failed(500, seLost, Wait(1000)),
               Failed(1500, seLost, Wait(2000)), Failed(3500, seLost, Wait(4000)), Failed(7500, seLost, Wait(4000)),
               Failed(11'500, seLost, Wait(4000))}},
        // The last failure is the reason given.
        TCase{"GivesUpAfterMaxAttempts",
              Doubling,
              {Lost(0, Try()), Failed(10, seLost, Wait(500)), Failed(510, seNoDesktop, Wait(1000)),
               Failed(1510, seRefused, GiveUp(seRefused)), Look(100'000, GiveUp(seRefused))}},
        // A desktop that takes the connection and drops it again before acknowledging anything has not
        // been reached: the count goes on, the wait grows, and the limit holds.
        TCase{"AConnectionLostBeforeAnyAcknowledgementIsAFailedTry",
              Doubling,
              {Lost(0, Try()), Connected(5), Lost(10, Wait(500)), Connected(510), Lost(520, Wait(1000)),
               Connected(1520), Lost(1530, GiveUp(seLost))}},
        TCase{"OnceAtOnceIsOncePerLossThatMadeNoProgress",
              OnceAtOnce,
              {Lost(0, Try()), Connected(5), Lost(10, GiveUp(seLost))}},
        // The first connection is no try: the first loss still gets its one.
        TCase{"TheFirstConnectionIsNoTry", OnceAtOnce, {Connected(0), Lost(10, Try())}},
        // Once the desktop acknowledges on the new connection, the next loss starts from the first wait.
        TCase{"AnAcknowledgementResetsTheCount",
              Doubling,
              {Lost(0, Try()), Failed(0, seLost, Wait(500)), Failed(500, seLost, Wait(1000)), Connected(1500),
               Acknowledged(1600), Lost(5000, Try()), Failed(5000, seLost, Wait(500)),
               Failed(5500, seLost, Wait(1000))}},
        TCase{"OnceAtOnceAgainAfterProgress",
              OnceAtOnce,
              {Lost(0, Try()), Connected(5), Acknowledged(6), Lost(10, Try()), Connected(15), Acknowledged(16),
               Lost(20, Try())}},
        // A try after giving up is the user asking again: a new count.
        TCase{"AskingAgainAfterGivingUpStartsAfresh",
              Doubling,
              {Lost(0, Try()), Failed(0, seLost, Wait(500)), Failed(500, seLost, Wait(1000)),
               Failed(1500, seLost, GiveUp(seLost)), Failed(9000, seNoDesktop, Wait(500)), Connected(9500),
               Lost(9600, Wait(1000))}},
        TCase{"AConnectionAfterGivingUpIsLikeTheFirst",
              OnceAtOnce,
              {Lost(0, Try()), Failed(0, seLost, GiveUp(seLost)), Connected(100), Lost(200, Try())}},
        // What went out unanswered may go again within the window from the loss; a connection or a
        // discarded queue leaves nothing that could go twice.
        TCase{"ResendWithinTheWindow",
              EvenPace,
              {Resend(0, Nothing(), true), LostUnanswered(1000, Wait(1000)), Resend(1000 + Window - 1, Try(), true),
               Resend(1000 + Window, Try(), false), Connected(30'000), Resend(30'000, Nothing(), true)}},
        TCase{"ALaterUnansweredLossMovesTheWindow",
              EvenPace,
              {LostUnanswered(0, Wait(1000)), Failed(1000, seNoDesktop, Wait(1000)),
               LostUnanswered(5000, Try()), Resend(Window, Try(), true), Resend(5000 + Window, Try(), false)}},
        TCase{"ADiscardedQueueIsSafe",
              EvenPace,
              {LostUnanswered(0, Wait(1000)), Discarded(100, Wait(900)), Resend(Window + 1, Try(), true)}},
        TCase{"ALossWithNothingUnansweredIsSafe", EvenPace, {Lost(0, Wait(1000)), Resend(10 * Window, Try(), true)}}),
    [](const testing::TestParamInfo<TCase>& Info) { return Info.param.Name; });

// Which failures end the tries at once, whatever the limit.
struct TFinalCase {
    std::string Name;
    TSessionError Error;
    bool Final;
};

class ReconnectFinalErrorTest : public testing::TestWithParam<TFinalCase> {};

TEST_P(ReconnectFinalErrorTest, OnlyWhatNoTryMendsEndsTheTries) {
    TReconnectPolicy policy(EvenPace, Window);
    policy.Lost(0, false);
    const TReconnectStep step = policy.Failed(GetParam().Error, 1000);
    EXPECT_EQ(Describe(step), Describe(GetParam().Final ? GiveUp(GetParam().Error) : Wait(1000)));
}

INSTANTIATE_TEST_SUITE_P(Errors, ReconnectFinalErrorTest,
                         testing::Values(TFinalCase{"PasswordRequired", sePasswordRequired, true},
                                         TFinalCase{"WrongPassword", seWrongPassword, true},
                                         TFinalCase{"Unsupported", seUnsupported, true},
                                         TFinalCase{"RateLimited", seRateLimited, false},
                                         TFinalCase{"Unproven", seUnproven, false},
                                         TFinalCase{"NoDesktop", seNoDesktop, false},
                                         TFinalCase{"NoProfile", seNoProfile, false},
                                         TFinalCase{"Refused", seRefused, false},
                                         TFinalCase{"ConnectRefused", seConnectRefused, false},
                                         TFinalCase{"Lost", seLost, false}),
                         [](const testing::TestParamInfo<TFinalCase>& Info) { return Info.param.Name; });
