/*
 * Answers who may draw from two sets of senders, those inside and those removed, guarded by one
 * mutex. Admit reserves no place: Entered takes one, and Left or Remove frees it.
 */
#include "host/Room.h"

#include <algorithm>

using namespace Qt::StringLiterals;

void TRoom::SetCapacity(int Capacity) {
    const std::lock_guard lock(fLock);
    fCapacity = std::max(1, Capacity);
}

int TRoom::Capacity() const {
    const std::lock_guard lock(fLock);
    return fCapacity;
}

TRoomRefusal TRoom::Admit(const std::string& Sender) {
    const std::lock_guard lock(fLock);
    // Tested first, so a removed sender is refused even when places are free, and is not counted
    // in fTurnedAway.
    if (fRemoved.contains(Sender))
        return TRoomRefusal::rrRemoved;
    if (fInside.contains(Sender) || int(fInside.size()) < fCapacity)
        return TRoomRefusal::rrNone;
    // Counts refused tries, not distinct people: one sender refused twice adds 2.
    ++fTurnedAway;
    return TRoomRefusal::rrFull;
}

QString TRoom::RefusalText(TRoomRefusal Refusal) const {
    switch (Refusal) {
    case TRoomRefusal::rrFull:
        // Capacity locks fLock itself, and std::mutex is not recursive, so this method must not
        // hold the lock here.
        return Capacity() == 1 ? u"This desktop is full: 1 person is drawing"_s
                               : u"This desktop is full: %1 people are drawing"_s.arg(Capacity());
    case TRoomRefusal::rrRemoved:
        return u"The person at the desktop removed you from this drawing"_s;
    case TRoomRefusal::rrNone:
        break;
    }
    return {};
}

void TRoom::Entered(const std::string& Sender) {
    const std::lock_guard lock(fLock);
    fInside.insert(Sender);
}

void TRoom::Left(const std::string& Sender) {
    const std::lock_guard lock(fLock);
    fInside.erase(Sender);
}

int TRoom::Inside() const {
    const std::lock_guard lock(fLock);
    return int(fInside.size());
}

int TRoom::TurnedAway() const {
    const std::lock_guard lock(fLock);
    return fTurnedAway;
}

void TRoom::Remove(const std::string& Sender) {
    const std::lock_guard lock(fLock);
    fRemoved.insert(Sender);
    // Frees the place at once; a later Left for the same sender then erases nothing.
    fInside.erase(Sender);
}

bool TRoom::Removed(const std::string& Sender) const {
    const std::lock_guard lock(fLock);
    return fRemoved.contains(Sender);
}

void TRoom::ForgetRemoved() {
    const std::lock_guard lock(fLock);
    fRemoved.clear();
}
