#pragma once

#include "tethering/TetheringClock.h"

#include <QHash>
#include <QHostAddress>
#include <QString>

#include <algorithm>
#include <mutex>

// Access-code guesses of one desktop, wherever they come from: companions on the tethering port (the
// network thread) and drawing pages (the UI thread) share one budget, so that neither is a way
// around the other. A guess is counted when it is checked: for a companion, when the desktop has
// sent its proof (from then on the guesser can tell a right guess from a wrong one); it is wrong
// unless the right confirmation comes.
//
// Per address group (TetheringAddresses::Group: IPv4 whole, IPv6 by /64):
//   - the n-th wrong guess in a row locks the group out for Base x 2^(n-1), at most Max;
//   - one answer checked at a time, so parallel connections get no guess checked before the first
//     has counted; at most MaxOpenChallenges exchanges under way;
//   - a lockout is checked when a challenge is asked for and again when its answer comes, so a
//     challenge taken before a lockout is no way around it.
// In all, so that many addresses get no more than one:
//   - FreeInAll wrong guesses, then the n-th more locks every group out for 5 x Base x 3^(n-1), at
//     most Max; while the free ones last, no more checks are under way at once than are left, and
//     after them one.
// Every lockout ends at most LockoutCapMs after the wrong guess that caused it, whatever Max says,
// and every record (a group's wrong guesses in a row, the count in all) ends RecordMs after its last
// wrong guess, so that whoever has the code gets in within 30 s of the last wrong guess, their own
// included. Records are never forgotten before they end: with the table full, a group without a
// record counts as locked out until one ends.
//
// A guesser that keeps guessing as often as the budget in all lets it, from other addresses, takes
// every turn a newcomer could have (nothing tells the two apart before the check), so the count in
// all is kept twice, in two lanes: one for the groups that proved the code within TrustMs (a device
// that paired before, from where it paired), one for everyone else. A device that paired before is
// then held back only by its own group's wrong guesses and by those of other such groups, never by
// strangers; a stranger who takes a trusted group's address gets that lane's budget and no more.
// The trusted groups are the TrustedGroups that proved the code last.
//
// Safe to call from any thread; the clock must be too (TSystemClock is; tests use a TManualClock from
// one thread).
class TGuessBudget {
public:
    static constexpr int MaxOpenChallenges = 4;
    static constexpr int FreeInAll = 2;
    static constexpr qint64 LockoutCapMs = 30'000;
    static constexpr qint64 RecordMs = 60'000;
    static constexpr int DefaultGroups = 1024;
    static constexpr qint64 TrustMs = 24 * 3600 * 1000LL;
    static constexpr int TrustedGroups = 64;

    TGuessBudget(TTetheringClock& Clock, int BaseMs, int MaxMs, int Groups = DefaultGroups);
    TGuessBudget(const TGuessBudget&) = delete;
    TGuessBudget& operator=(const TGuessBudget&) = delete;

    void SetDelays(int BaseMs, int MaxMs);

    // Whether Address may take part now: neither its group nor the desktop is locked out, and its
    // group has a record or the table room for one.
    bool Allowed(const QHostAddress& Address) const;
    // How long until Address may have an answer checked: 0 when StartCheck would take it now. While
    // another answer is being checked (of its group, or in all once the free ones are used), a short
    // retry time, since a check ends within a request time.
    qint64 WaitMs(const QHostAddress& Address) const;

    // Takes one of the group's challenges; false when it has none left or is not Allowed.
    bool OpenChallenge(const QHostAddress& Address);
    void CloseChallenge(const QHostAddress& Address);
    // Starts checking an answer; false when WaitMs is not 0. Exactly one of Failed, Succeeded or
    // Abandoned ends the check: a wrong guess, a right one, or one whose outcome the guesser cannot
    // have learnt (it left before anything that tests a guess was sent).
    bool StartCheck(const QHostAddress& Address);
    void Failed(const QHostAddress& Address);
    void Succeeded(const QHostAddress& Address);
    void Abandoned(const QHostAddress& Address);

    // Groups with a record now, for tests and logs.
    int Records() const;

    // The retry time WaitMs gives while a check is under way.
    static constexpr qint64 BusyRetryMs = 1000;

private:
    struct TRecord {
        int Wrong = 0;       // in a row, within the record
        qint64 LastWrongMs = 0;
        qint64 UntilMs = 0;  // locked out until
        int Open = 0;
        bool Checking = false;
        int Lane = 0;        // of the check under way
    };
    // The count in all of one lane.
    struct TLane {
        int Wrong = 0;
        qint64 LastWrongMs = 0;
        qint64 UntilMs = 0;
        int Checking = 0;
    };
    enum : int { lnStrangers = 0, lnTrusted = 1 };

    // Under fMutex.
    void Expire(TRecord& Record, qint64 Now) const;
    TLane& Lane(int Index, qint64 Now) const;
    int LaneOf(const QString& Group, qint64 Now) const;
    bool LaneBusy(const TLane& Lane) const { return Lane.Checking >= std::max(1, FreeInAll - Lane.Wrong); }
    // The group's record, or null; with Create, a new one when the table has room.
    TRecord* Find(const QString& Group, qint64 Now, bool Create);
    const TRecord* Find(const QString& Group, qint64 Now) const;
    // Trusted groups are few and always find room.
    bool TableFull(qint64 Now) const;
    qint64 WaitLocked(const QString& Group, qint64 Now) const;
    void Drop(const QString& Group);
    qint64 GroupDelay(int Wrong) const;
    qint64 InAllDelay(int Wrong) const;

    TTetheringClock& fClock;
    mutable std::mutex fMutex;
    int fBaseMs;
    int fMaxMs;
    const int fGroups;
    mutable QHash<QString, TRecord> fRecords;
    mutable TLane fLanes[2];
    QHash<QString, qint64> fTrusted; // group -> when it last proved the code
};
