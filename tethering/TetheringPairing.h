#pragma once

#include "tethering/TetheringClock.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>

// Pairing between two managers: the challenge/response arithmetic and the limit on wrong answers.
// The protocol steps themselves run in each connection's session, one state machine per connection.
enum TPairState : std::uint8_t {
    psUnpaired = 0,
    psRequested = 1,  // active: PairRequest sent, waiting for a challenge or the result
    psResponded = 2,  // active: PairResponse sent, waiting for the result
    psChallenged = 3, // passive: PairChallenge sent, waiting for the response
    psPaired = 4,
};

namespace TetheringPairing {

QByteArray RandomNonce();

// HMAC-SHA256 keyed with the password over both nonces and both identities; ActiveSide picks the
// label, so the active end's answer can never be replayed as the passive end's proof.
QByteArray Mac(const QString& Password, bool ActiveSide, const QByteArray& ActiveNonce,
               const QByteArray& PassiveNonce, const QString& ActiveId, const QString& PassiveId);

bool ConstantTimeEqual(const QByteArray& A, const QByteArray& B);

} // namespace TetheringPairing

// Wrong answers from one remote address lock it out for a time that doubles with each one.
class TPairRateLimiter {
public:
    TPairRateLimiter(TTetheringClock& Clock, int BaseMs, int MaxMs) : fClock(Clock), fBaseMs(BaseMs), fMaxMs(MaxMs) {}
    void SetDelays(int BaseMs, int MaxMs) {
        fBaseMs = BaseMs;
        fMaxMs = MaxMs;
    }

    bool Allowed(const QString& Address) const;
    void Failed(const QString& Address);
    void Succeeded(const QString& Address) { fEntries.remove(Address); }

private:
    struct TEntry {
        int Failures = 0;
        qint64 UntilMs = 0;
    };
    TTetheringClock& fClock;
    int fBaseMs;
    int fMaxMs;
    QHash<QString, TEntry> fEntries;
};
