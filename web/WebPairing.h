#pragma once

#include "tethering/TetheringPairing.h"
#include "web/WebProtocol.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <memory>

class TGuessBudget;

// How a page proves the desktop's access code without sending it, and the seals of every message after
// (docs/web-protocol.md, section 3): the companions' CPace and frame seal, unchanged. The page is the
// active end, the desktop the passive one, whose share goes first; CPace's channel is made of the
// two identifiers below.
namespace WebPairing {

// The page's identifier in CPace's channel: its sender name, "web:" and the page id in hex.
QString PageIdentifier(const QByteArray& PageId);
// The desktop's: fixed, as the page does not know the desktop's name before it is welcomed.
QString DesktopIdentifier();

} // namespace WebPairing

// The desktop's end of one page socket's exchange:
//   Hello{nonce Na} -> Challenge{Np, Yp}; Share{Ya} -> Proof{Tp}; Confirm{Ta} -> [sealed] Welcome.
// Every call to the desktop's guess budget (shared with the companions' pairing) is made here: the
// exchange holds one of its address's challenges while it lasts, and its answer is checked under the
// budget. A guess counts as wrong from the moment the desktop's proof lets the page test it, whatever
// ends the exchange afterwards (a closed socket included); only the right confirmation makes it right.
class TWebPairing {
public:
    enum class TStep : std::uint8_t {
        wpStarted,    // nothing sent yet
        wpChallenged, // Challenge sent, waiting for the page's share
        wpProved,     // Proof sent, waiting for the page's confirmation
        wpSealed,     // the code is proved: every message either way is sealed
        wpFailed,
    };

    TWebPairing(std::shared_ptr<TGuessBudget> Guesses, const QHostAddress& Address)
        : fGuesses(std::move(Guesses)), fAddress(Address) {}
    TWebPairing(const TWebPairing&) = delete;
    TWebPairing& operator=(const TWebPairing&) = delete;
    // Gives back what the exchange held of the budget; a guess the page could test and never
    // confirmed counts as wrong.
    ~TWebPairing();

    // Takes one of the address's challenges; false when it has none left or is locked out.
    bool OpenChallenge();
    // How long until the address may have an answer checked (0: now).
    qint64 WaitMs() const;
    // The Challenge that answers Hello on a desktop whose access code is Code; empty when CPace cannot
    // start (a generator that is the identity, which a hash never gives in practice).
    QByteArray Challenge(const QString& Code, const TWebHello& Hello);
    // The Proof that answers the page's share, checked under the budget; empty when the budget does
    // not allow a check now (Locked is then set), or when the share is no valid element, or one that
    // makes the shared point the identity.
    QByteArray Prove(const QByteArray& PageShare, bool& Locked);
    // Whether the page's confirmation is the right one (compared in constant time). Sealing starts
    // with it; a wrong one stays counted.
    bool Confirm(const QByteArray& PageProof);

    TStep Step() const { return fStep; }
    bool IsSealed() const { return fStep == TStep::wpSealed; }
    // Message as the page is sent it: a desktop Sealed.
    QByteArray Seal(const QByteArray& Message);
    // The message a page's Sealed holds when its tag is the next one expected; empty otherwise.
    QByteArray Open(const TWebSealed& Sealed);

private:
    std::shared_ptr<TGuessBudget> fGuesses;
    QHostAddress fAddress;
    bool fChallengeOpen = false;
    bool fChecking = false;
    TStep fStep = TStep::wpStarted;
    TetheringPairing::TPakeParty fPake;
    TetheringPairing::TPairingKeys fKeys;
    TetheringPairing::TFrameSeal fOut;
    TetheringPairing::TFrameSeal fIn;
};

// The page's end, for the tools and tests that play a page; web/page/pairing.js is the browser's.
class TWebPagePairing {
public:
    TWebPagePairing();
    TWebPagePairing(const TWebPagePairing&) = delete;
    TWebPagePairing& operator=(const TWebPagePairing&) = delete;

    // The nonce the page's Hello carries.
    const QByteArray& Nonce() const { return fNonce; }
    // The Share that answers the desktop's Challenge; empty when the challenge's share is bad.
    QByteArray Answer(const QString& Code, const QByteArray& PageId, const TWebChallenge& Challenge);
    // The Confirm that answers the desktop's Proof: the page's own proof when the desktop's holds, else
    // as many zero bytes (the code is wrong, and the desktop learns it from that).
    QByteArray Confirm(const QByteArray& DesktopProof);
    // Whether the desktop's proof held; from then on the page seals and expects sealed messages.
    bool IsSealed() const { return fOut.IsOn(); }
    // Message as the desktop is sent it: a page Sealed once sealing is on, as it is before.
    QByteArray Seal(const QByteArray& Message);
    // What the desktop sent, decoded: a Sealed one opened. Type 0 when its tag fails, when it comes
    // before sealing is on, or when a message comes unsealed after.
    TWebMessage Read(const QByteArray& Bytes);

private:
    QByteArray fNonce;
    QByteArray fShare;
    TetheringPairing::TPakeParty fPake;
    TetheringPairing::TPairingKeys fKeys;
    TetheringPairing::TFrameSeal fOut;
    TetheringPairing::TFrameSeal fIn;
};
