#pragma once

#include "link/AppProtocol.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The drawing page's WebSocket messages (docs/web-protocol.md): pure functions from bytes to values
// and back. Nothing here touches a socket; a decoder gives a value or the reason it cannot, and never
// reads past what arrived.
namespace WebProtocol {

constexpr std::uint8_t Version = 2;
// A larger message closes the socket before it is read.
constexpr qint64 MaxMessageBytes = 1024 * 1024;
constexpr int PageIdBytes = 16;
// The longest desktop name a Welcome carries, in characters; discovery announces no more either.
constexpr int MaxNameCharacters = 64;
// The longest name a page may give its person, in UTF-8 bytes.
constexpr int MaxPageNameBytes = 200;
// The access code's proof (section 3 of the document): CPace as companions pair, the same sizes.
constexpr int NonceBytes = 32;
constexpr int ShareBytes = 32;
constexpr int ProofBytes = 32;
// What a sealed message carries after the message it holds.
constexpr int TagBytes = 32;

} // namespace WebProtocol

enum TWebMessageType : std::uint8_t {
    wtHello = 0x01,
    wtAction = 0x02,
    wtShare = 0x03,
    wtConfirm = 0x04,
    wtPageSealed = 0x05,
    wtWelcome = 0x81,
    wtAck = 0x82,
    wtSurface = 0x83,
    wtRefused = 0x84,
    wtNotTaken = 0x85,
    wtSceneSync = 0x86,
    wtLiveStrokes = 0x87,
    wtChallenge = 0x88,
    wtProof = 0x89,
    wtDesktopSealed = 0x8a,
};

// Which app-protocol hint an Action's payload is read as.
enum TWebActionKind : std::uint8_t {
    wkSceneUpdate = 1,
    wkStrokeProgress = 2,
};

enum TWebRefusal : std::uint8_t {
    // Version 1 only: a version-2 page learns that the desktop has a code from its Challenge.
    wrCodeNeeded = 1,
    wrWrongCode = 2,
    wrTooManyAttempts = 3,
    wrUnsupportedVersion = 4,
    // The room has as many people as it holds.
    wrRoomFull = 5,
    // The person at the desktop removed this page; it may come back after the next new address.
    wrRemoved = 6,
    // The address the page came by was renewed: the page must be opened with the new one.
    wrOldAddress = 7,
};

// Bits of a Hello's features byte.
enum TWebHelloFeature : std::uint8_t {
    hfSceneSync = 0x01, // the page shows the desktop's drawing: send it SceneSync and LiveStrokes
    hfName = 0x02,      // the person's name follows the features byte (u16 + UTF-8)
};

struct TWebHello {
    std::uint8_t Version = WebProtocol::Version;
    QByteArray PageId; // PageIdBytes bytes
    // The page's CPace nonce (NonceBytes random bytes), used only when the desktop has an access code.
    QByteArray Nonce;
    // What the page understands beyond the first pages' messages (HelloFeatures bits): a byte after
    // the nonce, which pages that understand none leave out.
    std::uint8_t Features = 0;
    // The name the person gave, when Features has hfName.
    QString Name{};
    friend bool operator==(const TWebHello&, const TWebHello&) = default;
};

struct TWebAction {
    std::uint32_t Seq = 0;
    TWebActionKind Kind = wkSceneUpdate;
    QByteArray Payload;
    friend bool operator==(const TWebAction&, const TWebAction&) = default;
};

struct TWebWelcome {
    std::uint32_t LastSeq = 0;
    // 0 x 0 while the desktop has no surface to tell.
    TSurfaceSize Surface;
    QString DesktopName;
    friend bool operator==(const TWebWelcome&, const TWebWelcome&) = default;
};

struct TWebRefused {
    TWebRefusal Reason = wrCodeNeeded;
    QString Text;
    friend bool operator==(const TWebRefused&, const TWebRefused&) = default;
};

// The desktop's first CPace message: its nonce and its share.
struct TWebChallenge {
    QByteArray Nonce; // NonceBytes
    QByteArray Share; // ShareBytes
    friend bool operator==(const TWebChallenge&, const TWebChallenge&) = default;
};

// A message and the tag that proves it came from the other end of the exchange, in its place.
struct TWebSealed {
    QByteArray Message; // a whole message, its type byte first
    QByteArray Tag;     // TagBytes
    friend bool operator==(const TWebSealed&, const TWebSealed&) = default;
};

// An action the desktop acknowledged but did not apply (its drawing is full, say): the page must not
// send it again, and should say why.
struct TWebNotTaken {
    std::uint32_t Seq = 0;
    QString Text;
    friend bool operator==(const TWebNotTaken&, const TWebNotTaken&) = default;
};

// One message as read off the socket. Type is 0 when the bytes are not a message; Reason says why.
struct TWebMessage {
    std::uint8_t Type = 0;
    QString Reason;
    TWebHello Hello;
    TWebAction Action;
    TWebWelcome Welcome;
    std::uint32_t AckSeq = 0;
    TSurfaceSize Surface;
    TWebRefused Refused;
    TWebNotTaken NotTaken;
    TWebChallenge Challenge;
    // A Share's share, or a Confirm's or a Proof's proof.
    QByteArray Share;
    QByteArray Proof;
    TWebSealed Sealed;
};

namespace WebProtocol {

QByteArray EncodeHello(const TWebHello& Hello);
QByteArray EncodeAction(const TWebAction& Action);
QByteArray EncodeShare(const QByteArray& Share);
QByteArray EncodeConfirm(const QByteArray& Proof);
QByteArray EncodeChallenge(const TWebChallenge& Challenge);
QByteArray EncodeProof(const QByteArray& Proof);
// Type is wtPageSealed or wtDesktopSealed, after which end sealed it.
QByteArray EncodeSealed(TWebMessageType Type, const TWebSealed& Sealed);
QByteArray EncodeWelcome(const TWebWelcome& Welcome);
QByteArray EncodeAck(std::uint32_t Seq);
QByteArray EncodeSurface(const TSurfaceSize& Size);
QByteArray EncodeRefused(const TWebRefused& Refused);
QByteArray EncodeNotTaken(const TWebNotTaken& NotTaken);
// The desktop's drawing, or what changed of it: the app protocol's "SceneSync" payload after the type.
QByteArray EncodeSceneSync(const QByteArray& Payload);
// What others' strokes in progress did: the app protocol's "LiveStrokes" payload after the type.
QByteArray EncodeLiveStrokes(const QByteArray& Payload);

// What a page sends: Hello, Action, Share, Confirm or Sealed (whose message is decoded again once its
// tag holds). A Hello of another version decodes with only its Version set, so that the desktop can
// answer that it does not speak it. Anything else, a short or long message, an unknown action kind or
// a string that is not UTF-8 gives Type 0.
TWebMessage DecodePageMessage(const QByteArray& Bytes);
// What a desktop sends: Welcome, Ack, Surface, Refused, NotTaken, Challenge, Proof or Sealed (for the
// tests and tools that play a page).
TWebMessage DecodeDesktopMessage(const QByteArray& Bytes);

// The app-protocol hint an action kind stands for.
QString ActionHint(TWebActionKind Kind);

} // namespace WebProtocol
