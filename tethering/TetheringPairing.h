#pragma once

#include "tethering/TetheringMessages.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// Pairing between two managers: the password-authenticated key exchange, the keys it gives, the
// frame seal those keys drive, and the proof that a sender's resource numbers are its own (the limits
// on guesses are TGuessBudget's, in TetheringGuesses). The protocol steps themselves run in each
// connection's session, one state machine per connection.
enum TPairState : std::uint8_t {
    psUnpaired = 0,
    psRequested = 1,  // active: PairRequest sent, waiting for a challenge or the result
    psResponded = 2,  // active: PakeConfirm sent, waiting for the result
    psChallenged = 3, // passive: PakeChallenge sent, waiting for the active end's share
    psPaired = 4,
    psShared = 5,     // active: PakeShare sent, waiting for the passive end's proof
    psProved = 6,     // passive: PakeProof sent, waiting for the active end's confirmation
};

namespace TetheringPairing {

inline constexpr qsizetype ShareSize = 32;      // an encoded ristretto255 element
inline constexpr qsizetype ProofSize = 32;
inline constexpr qsizetype SenderKeySize = 32;  // Ed25519 public key
inline constexpr qsizetype SenderProofSize = 64; // Ed25519 signature

// Random bytes from the system's generator (libsodium's).
QByteArray RandomBytes(qsizetype Size);
QByteArray RandomNonce();

// What both ends know once the exchange is done: one proof each way and one frame key each way.
// Every byte is wiped when it goes.
struct TPairingKeys {
    QByteArray PassiveProof;
    QByteArray ActiveProof;
    QByteArray PassiveFrames; // seals what the passive end sends
    QByteArray ActiveFrames;  // seals what the active end sends
    TPairingKeys() = default;
    TPairingKeys(const TPairingKeys&) = delete;
    TPairingKeys& operator=(const TPairingKeys&) = delete;
    TPairingKeys(TPairingKeys&&) = default;
    TPairingKeys& operator=(TPairingKeys&&) = default;
    ~TPairingKeys();
};

// One end of a CPace exchange on ristretto255 with SHA-512. The generator comes from the password,
// both managers' identifiers and both nonces; each end sends its scalar times that generator. The
// share alone says nothing about the password (it is a uniformly random element whatever the
// password is), so a transcript gives nothing to test guesses against offline: a guess can only be
// tried by taking part, once per exchange. The passive end is CPace's initiator (its share goes first).
class TPakeParty {
public:
    TPakeParty() = default;
    TPakeParty(const TPakeParty&) = delete;
    TPakeParty& operator=(const TPakeParty&) = delete;
    ~TPakeParty();

    // Passive: ActiveNonce from the PairRequest, PassiveNonce its own. Fails only when the
    // generator comes out as the identity, which a hash never gives in practice.
    bool Start(const QString& Password, const QString& ActiveId, const QString& PassiveId,
               const QByteArray& ActiveNonce, const QByteArray& PassiveNonce);
    // Start with a given scalar (32 bytes, little-endian, below the group order) instead of a random
    // one, so that an exchange can be replayed byte for byte: for test vectors and tools only. Anyone
    // who knows the scalar can test password guesses against the proofs. False for a scalar that is
    // zero or not below the group order.
    bool StartWithKnownScalar(const QByteArray& Scalar, const QString& Password, const QString& ActiveId,
                              const QString& PassiveId, const QByteArray& ActiveNonce, const QByteArray& PassiveNonce);
    const QByteArray& Share() const { return fShare; }
    // With the peer's share: the keys. False when the peer's share is not a valid element, or one
    // that makes the shared point the identity (a share made to force a known key).
    bool Finish(const QByteArray& PeerShare, bool Passive, TPairingKeys& Keys);

private:
    // Start's work once fScalar is chosen.
    bool Begin(const QString& Password, const QString& ActiveId, const QString& PassiveId,
               const QByteArray& ActiveNonce, const QByteArray& PassiveNonce);

    unsigned char fScalar[32] = {};
    QByteArray fSid;
    QByteArray fShare;
    bool fStarted = false;
};

// Both proofs are compared in constant time.
bool SameProof(const QByteArray& A, const QByteArray& B);

// The seal of one direction of a password-paired connection: a keyed BLAKE2b tag over a frame count
// and the message, so a frame that was changed, left out, replayed or moved fails.
class TFrameSeal {
public:
    TFrameSeal() = default;
    TFrameSeal(const TFrameSeal&) = delete;
    TFrameSeal& operator=(const TFrameSeal&) = delete;
    ~TFrameSeal();

    static constexpr qsizetype TagSize = 32;
    // What sealing adds to a frame at most: the wrapping map and its tag.
    static constexpr qsizetype Overhead = 64;

    bool IsOn() const { return fOn; }
    // Starts sealing with Key; the count starts at zero.
    void Start(const QByteArray& Key);
    void Stop();
    // The tag of the next frame.
    QByteArray Seal(const QByteArray& Payload);
    // Whether Tag is the next frame's; the count moves on only when it is.
    bool Open(const QByteArray& Payload, const QByteArray& Tag);

private:
    QByteArray Tag(const QByteArray& Payload) const;

    unsigned char fKey[32] = {};
    quint64 fCount = 0;
    bool fOn = false;
};

// The message that Sealed holds, when its tag is the one Seal expects next (which moves Seal on);
// otherwise why not. It never holds a Hello or another Sealed.
TetheringProtocol::TDecoded Unseal(TFrameSeal& Seal, const TetheringProtocol::TSealed& Sealed);

// The key a sender numbers its resources under. Signing a statement that includes the receiver's
// fresh Hello nonce proves, per connection, that the numbers it sends are its own: a peer that
// claims another's manager identifier cannot touch that one's numbers. Lives as long as the manager.
class TSenderKey {
public:
    TSenderKey();
    TSenderKey(const TSenderKey&) = delete;
    TSenderKey& operator=(const TSenderKey&) = delete;
    ~TSenderKey();

    const QByteArray& Public() const { return fPublic; }
    QByteArray Prove(const QByteArray& Statement) const;
    static bool Check(const QByteArray& Public, const QByteArray& Proof, const QByteArray& Statement);
    // What a sender proves to one receiver: that receiver's Hello nonce and both identifiers.
    static QByteArray Statement(const QByteArray& ReceiverNonce, const QString& SenderId, const QString& ReceiverId);

private:
    QByteArray fPublic;
    unsigned char fSecret[64] = {};
};

} // namespace TetheringPairing
