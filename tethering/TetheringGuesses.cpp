/*
 * Limits how fast access codes can be guessed, with a lockout for each address group and one for
 * each of two lanes that groups share. A guesser takes a slot with OpenChallenge, has its answer
 * admitted by StartCheck, and one of Failed, Succeeded or Abandoned then settles that check;
 * CloseChallenge gives the slot back separately. No timer runs: ended records and lane counts are
 * reset when a call next looks at them. Public calls lock fMutex, and the private helpers rely on
 * it being held.
 */
#include "tethering/TetheringGuesses.h"

#include "tethering/TetheringAddresses.h"

// At least one group, since with 0 an empty table would already count as full and lock out every
// stranger.
TGuessBudget::TGuessBudget(TTetheringClock& Clock, int BaseMs, int MaxMs, int Groups)
    : fClock(Clock), fBaseMs(BaseMs), fMaxMs(MaxMs), fGroups(std::max(Groups, 1)) {}

void TGuessBudget::SetDelays(int BaseMs, int MaxMs) {
    // Lockouts already running keep their end; the new delays count from the next wrong guess.
    std::lock_guard lock(fMutex);
    fBaseMs = BaseMs;
    fMaxMs = MaxMs;
}

qint64 TGuessBudget::GroupDelay(int Wrong) const {
    // With a base of 1000 and a large maximum, wrong guesses 1, 3 and 6 give 1000, 4000 and 32000,
    // the last cut to 30000. Limiting the shift to 30 keeps any int base within 64 bits.
    const qint64 delay = static_cast<qint64>(std::max(fBaseMs, 0)) << std::clamp(Wrong - 1, 0, 30);
    return std::min({delay, static_cast<qint64>(std::max(fMaxMs, 0)), LockoutCapMs});
}

qint64 TGuessBudget::InAllDelay(int Wrong) const {
    const int beyond = Wrong - FreeInAll;
    if (beyond <= 0)
        return 0;
    qint64 delay = 5 * static_cast<qint64>(std::max(fBaseMs, 0));
    // With a base of 1000 the third wrong guess gives 5000, the fourth 15000, and the fifth 45000,
    // cut to 30000. Stopping at the cap keeps the product from overflowing.
    for (int i = 1; i < beyond && delay < LockoutCapMs; ++i)
        delay *= 3;
    return std::min({delay, static_cast<qint64>(std::max(fMaxMs, 0)), LockoutCapMs});
}

void TGuessBudget::Expire(TRecord& Record, qint64 Now) const {
    // A lockout lasts at most LockoutCapMs, which is shorter than RecordMs, so this reset cannot
    // cut one short. Open and Checking stay, as they end only through their own calls.
    if (Record.Wrong > 0 && Now >= Record.LastWrongMs + RecordMs) {
        Record.Wrong = 0;
        Record.UntilMs = 0;
    }
}

TGuessBudget::TLane& TGuessBudget::Lane(int Index, qint64 Now) const {
    TLane& lane = fLanes[Index];
    if (lane.Wrong > 0 && Now >= lane.LastWrongMs + RecordMs) {
        lane.Wrong = 0;
        lane.UntilMs = 0;
    }
    return lane;
}

int TGuessBudget::LaneOf(const QString& Group, qint64 Now) const {
    const auto it = fTrusted.constFind(Group);
    // An entry older than TrustMs may stay in the table but no longer counts.
    return it != fTrusted.cend() && Now - *it < TrustMs ? lnTrusted : lnStrangers;
}

const TGuessBudget::TRecord* TGuessBudget::Find(const QString& Group, qint64 Now) const {
    const auto it = fRecords.find(Group);
    if (it == fRecords.end())
        return nullptr;
    Expire(*it, Now);
    return &*it;
}

bool TGuessBudget::TableFull(qint64 Now) const {
    // The sweep below can erase records, so no pointer to a record may be held across this call.
    if (fRecords.size() < fGroups)
        return false;
    // Only records that have ended make room; none is forgotten before.
    for (auto it = fRecords.begin(); it != fRecords.end();) {
        Expire(*it, Now);
        if (it->Wrong == 0 && it->Open == 0 && !it->Checking)
            it = fRecords.erase(it);
        else
            ++it;
    }
    return fRecords.size() >= fGroups;
}

TGuessBudget::TRecord* TGuessBudget::Find(const QString& Group, qint64 Now, bool Create) {
    if (const TRecord* found = std::as_const(*this).Find(Group, Now))
        return const_cast<TRecord*>(found);
    // A trusted group skips the room check, so the table can grow past fGroups.
    if (!Create || (LaneOf(Group, Now) == lnStrangers && TableFull(Now)))
        return nullptr;
    return &fRecords[Group];
}

void TGuessBudget::Drop(const QString& Group) {
    // A group with nothing open and no wrong guesses needs no record: the table holds only groups
    // that guessed wrong lately or are guessing now.
    const auto it = fRecords.find(Group);
    if (it != fRecords.end() && it->Open == 0 && it->Wrong == 0 && !it->Checking)
        fRecords.erase(it);
}

qint64 TGuessBudget::WaitLocked(const QString& Group, qint64 Now) const {
    const int lane = LaneOf(Group, Now);
    qint64 wait = std::max<qint64>(0, Lane(lane, Now).UntilMs - Now);
    if (const TRecord* record = Find(Group, Now)) {
        // An ended lockout gives a negative difference here, which the maximum with wait discards.
        wait = std::max(wait, record->UntilMs - Now);
    } else if (lane == lnStrangers && TableFull(Now)) {
        // Until the first record that can end does.
        qint64 firstEnd = BusyRetryMs;
        bool found = false;
        for (const TRecord& other : std::as_const(fRecords)) {
            // A record with an open challenge or a check has no known end, so it is passed over;
            // if all are like that, BusyRetryMs stands. A last wrong guess at 10000 seen at 50000
            // gives 20000.
            if (other.Wrong > 0 && other.Open == 0 && !other.Checking) {
                const qint64 end = other.LastWrongMs + RecordMs - Now;
                firstEnd = found ? std::min(firstEnd, end) : end;
                found = true;
            }
        }
        wait = std::max(wait, std::max<qint64>(firstEnd, 1));
    }
    return wait;
}

bool TGuessBudget::Allowed(const QHostAddress& Address) const {
    std::lock_guard lock(fMutex);
    return WaitLocked(TetheringAddresses::Group(Address), fClock.NowMs()) == 0;
}

qint64 TGuessBudget::WaitMs(const QHostAddress& Address) const {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    const QString group = TetheringAddresses::Group(Address);
    qint64 wait = WaitLocked(group, now);
    const TRecord* record = Find(group, now);
    // Allowed ignores checks under way, but StartCheck does not, so the wait has to show them
    // here.
    if (wait == 0 && ((record && record->Checking) || LaneBusy(Lane(LaneOf(group, now), now))))
        wait = BusyRetryMs;
    return wait;
}

bool TGuessBudget::OpenChallenge(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    const QString group = TetheringAddresses::Group(Address);
    if (WaitLocked(group, now) > 0)
        return false;
    TRecord* record = Find(group, now, true);
    if (!record || record->Open >= MaxOpenChallenges)
        return false;
    // An open challenge keeps the record in the table, so CloseChallenge can find it again.
    ++record->Open;
    return true;
}

void TGuessBudget::CloseChallenge(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const QString group = TetheringAddresses::Group(Address);
    TRecord* record = Find(group, fClock.NowMs(), false);
    if (!record)
        return;
    record->Open = std::max(0, record->Open - 1);
    Drop(group);
}

bool TGuessBudget::StartCheck(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    const QString group = TetheringAddresses::Group(Address);
    if (WaitLocked(group, now) > 0)
        return false;
    // Checks under way may each turn out wrong: no more at once than the free wrong guesses left.
    const int laneIndex = LaneOf(group, now);
    TLane& lane = Lane(laneIndex, now);
    // With no wrong guesses in the lane two checks may run, with one or more only one. Testing
    // this before Find creates a record leaves no empty one behind on refusal.
    if (LaneBusy(lane))
        return false;
    TRecord* record = Find(group, now, true);
    if (!record || record->Checking)
        return false;
    record->Checking = true;
    // The group may change lanes before the check ends, so the lane that was charged is remembered
    // for the release.
    record->Lane = laneIndex;
    ++lane.Checking;
    return true;
}

void TGuessBudget::Failed(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    const QString group = TetheringAddresses::Group(Address);
    // A checked guess finds its record (its check holds one); another wrong guess gets one if there
    // is room, and counts in all either way.
    TRecord* record = Find(group, now, true);
    int laneIndex = LaneOf(group, now);
    if (record && record->Checking) {
        laneIndex = record->Lane;
        record->Checking = false;
        fLanes[laneIndex].Checking = std::max(0, fLanes[laneIndex].Checking - 1);
    }
    TLane& lane = Lane(laneIndex, now);
    // The cap also bounds the loop in InAllDelay, which would otherwise run on with a base of 0.
    lane.Wrong = std::min(lane.Wrong + 1, 1000);
    lane.LastWrongMs = now;
    // The maximum keeps a longer lockout that is already running, for instance after SetDelays
    // lowered the delays.
    lane.UntilMs = std::max(lane.UntilMs, now + InAllDelay(lane.Wrong));
    if (!record)
        return;
    record->Wrong = std::min(record->Wrong + 1, 1000);
    record->LastWrongMs = now;
    record->UntilMs = now + GroupDelay(record->Wrong);
}

void TGuessBudget::Succeeded(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    const QString group = TetheringAddresses::Group(Address);
    // A group that is already trusted only has its time renewed, so it pushes nobody out.
    if (!fTrusted.contains(group) && fTrusted.size() >= TrustedGroups) {
        // Forgetting a trusted group only puts it back among strangers.
        auto oldest = fTrusted.begin();
        for (auto it = fTrusted.begin(); it != fTrusted.end(); ++it) {
            if (*it < *oldest)
                oldest = it;
        }
        fTrusted.erase(oldest);
    }
    fTrusted.insert(group, now);
    TRecord* record = Find(group, now, false);
    if (!record)
        return;
    if (record->Checking) {
        record->Checking = false;
        // The insert above has already made LaneOf answer trusted, so the slot is released through
        // the stored lane.
        fLanes[record->Lane].Checking = std::max(0, fLanes[record->Lane].Checking - 1);
    }
    // The group's own record ends; the counts in all stay, as others may still be guessing.
    record->Wrong = 0;
    record->UntilMs = 0;
    Drop(group);
}

void TGuessBudget::Abandoned(const QHostAddress& Address) {
    std::lock_guard lock(fMutex);
    const QString group = TetheringAddresses::Group(Address);
    TRecord* record = Find(group, fClock.NowMs(), false);
    // Without a check under way there is nothing to release, and wrong guesses and lockouts stay
    // as they were.
    if (!record || !record->Checking)
        return;
    record->Checking = false;
    fLanes[record->Lane].Checking = std::max(0, fLanes[record->Lane].Checking - 1);
    Drop(group);
}

int TGuessBudget::Records() const {
    std::lock_guard lock(fMutex);
    const qint64 now = fClock.NowMs();
    int count = 0;
    for (TRecord& record : fRecords) {
        Expire(record, now);
        // Ended records can still sit in the table until Drop or TableFull removes them, so its
        // size would count too many.
        if (record.Wrong > 0 || record.Open > 0 || record.Checking)
            ++count;
    }
    return count;
}
