#pragma once

#include "tethering/TetheringProtocol.h"

#include <QByteArray>
#include <QCborMap>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <tuple>
#include <variant>

// Every message of docs/protocol.md as a struct, each declared once with its keys. Fields() is the
// message's row of the protocol table: the key on the wire, the member that holds it and, for byte
// strings, the exact length. Encoding and decoding are written once, over those rows, so no call site
// spells a key. Absent std::optional members are keys that may be left out. Unsigned integers take
// the whole 64-bit range.
namespace TetheringProtocol {

using TProfiles = QList<TTetheringProfileInfo>;

template <typename TMessage, typename TValue>
struct TField {
    const char* Key;
    TValue TMessage::*Member;
    qsizetype ExactSize = -1; // byte strings only
};

template <typename TMessage, typename TValue>
constexpr TField<TMessage, TValue> Field(const char* Key, TValue TMessage::*Member, qsizetype ExactSize = -1) {
    return {Key, Member, ExactSize};
}

inline constexpr qsizetype MacSize = 32;
inline constexpr qsizetype ShareSize = 32;       // an encoded ristretto255 element
inline constexpr qsizetype SenderKeySize = 32;   // an Ed25519 public key
inline constexpr qsizetype SenderProofSize = 64; // an Ed25519 signature
inline constexpr qsizetype SealTagSize = 32;

struct THello {
    static constexpr TMessageType Type = mtHello;
    quint64 Version = 0;
    QString Manager;
    QString Text;
    std::optional<quint64> PairingVersion; // absent: 1
    std::optional<QByteArray> Nonce;       // from version 2: what the peer's sender proof must name
    static constexpr auto Fields() {
        return std::tuple{Field("v", &THello::Version), Field("mgr", &THello::Manager), Field("text", &THello::Text),
                          Field("pv", &THello::PairingVersion), Field("hn", &THello::Nonce, NonceSize)};
    }
};

struct TPairRequest {
    static constexpr TMessageType Type = mtPairRequest;
    QByteArray Nonce;
    TProfiles Profiles;
    std::optional<QByteArray> SenderKey;   // from version 2: the key the sender numbers its resources under
    std::optional<QByteArray> SenderProof; // its signature over the receiver's Hello nonce and both identifiers
    static constexpr auto Fields() {
        return std::tuple{Field("nonce", &TPairRequest::Nonce, NonceSize), Field("profiles", &TPairRequest::Profiles),
                          Field("rk", &TPairRequest::SenderKey, SenderKeySize),
                          Field("rs", &TPairRequest::SenderProof, SenderProofSize)};
    }
};

struct TPairChallenge {
    static constexpr TMessageType Type = mtPairChallenge;
    QByteArray Nonce;
    static constexpr auto Fields() { return std::tuple{Field("nonce", &TPairChallenge::Nonce, NonceSize)}; }
};

struct TPairResponse {
    static constexpr TMessageType Type = mtPairResponse;
    QByteArray Mac;
    static constexpr auto Fields() { return std::tuple{Field("mac", &TPairResponse::Mac, MacSize)}; }
};

// Why a passive end refused a pairing: PairResult's `code` when `ok` is false, for code to act on; the
// reason beside it says it for people. Protocol values, never renumbered; a receiver takes a value it
// does not know as prRefused.
enum TPairRefusal : quint64 {
    prWrongCode = 2, // the access code did not match
    prTryLater = 3,  // too many wrong guesses lately, or too many exchanges at once: try again later
    prRefused = 4,   // any other refusal
    prExpired = 7,   // the challenge was not answered in time
    prTooOld = 9,    // an access code is set and the active end's version cannot prove it
};

struct TPairResult {
    static constexpr TMessageType Type = mtPairResult;
    bool Ok = false;
    QString Reason;
    std::optional<QByteArray> Mac;     // version 1 only: with a password, when ok
    std::optional<TProfiles> Profiles; // when ok
    std::optional<QByteArray> SenderKey;   // from version 2, when ok: as in TPairRequest
    std::optional<QByteArray> SenderProof;
    std::optional<quint64> Code{};         // a TPairRefusal, when not ok; older peers send none
    static constexpr auto Fields() {
        return std::tuple{Field("ok", &TPairResult::Ok), Field("reason", &TPairResult::Reason),
                          Field("mac", &TPairResult::Mac, MacSize), Field("profiles", &TPairResult::Profiles),
                          Field("rk", &TPairResult::SenderKey, SenderKeySize),
                          Field("rs", &TPairResult::SenderProof, SenderProofSize), Field("code", &TPairResult::Code)};
    }
};

struct TUnpair {
    static constexpr TMessageType Type = mtUnpair;
    static constexpr auto Fields() { return std::tuple{}; }
};

struct TUnpairDone {
    static constexpr TMessageType Type = mtUnpairDone;
    static constexpr auto Fields() { return std::tuple{}; }
};

struct TProfilesRequest {
    static constexpr TMessageType Type = mtProfilesRequest;
    static constexpr auto Fields() { return std::tuple{}; }
};

struct TProfilesList {
    static constexpr TMessageType Type = mtProfilesList;
    TProfiles Profiles;
    static constexpr auto Fields() { return std::tuple{Field("profiles", &TProfilesList::Profiles)}; }
};

struct TConnectProfile {
    static constexpr TMessageType Type = mtConnectProfile;
    quint64 Request = 0;
    QString From;
    QString To;
    bool Back = false;
    static constexpr auto Fields() {
        return std::tuple{Field("req", &TConnectProfile::Request), Field("from", &TConnectProfile::From),
                          Field("to", &TConnectProfile::To), Field("back", &TConnectProfile::Back)};
    }
};

struct TConnectResult {
    static constexpr TMessageType Type = mtConnectResult;
    quint64 Request = 0;
    bool Ok = false;
    QString Reason;
    static constexpr auto Fields() {
        return std::tuple{Field("req", &TConnectResult::Request), Field("ok", &TConnectResult::Ok),
                          Field("reason", &TConnectResult::Reason)};
    }
};

struct TResource {
    static constexpr TMessageType Type = mtResource;
    quint64 Request = 0;
    QString From;
    QString To;
    QString Hint;
    std::optional<QString> Text;     // exactly one of Text and Bytes
    std::optional<QByteArray> Bytes;
    std::optional<quint64> Session;  // both numbers, or neither
    std::optional<quint64> Sequence;
    static constexpr auto Fields() {
        return std::tuple{Field("req", &TResource::Request),  Field("from", &TResource::From),
                          Field("to", &TResource::To),        Field("hint", &TResource::Hint),
                          Field("str", &TResource::Text),     Field("bin", &TResource::Bytes),
                          Field("ses", &TResource::Session),  Field("seq", &TResource::Sequence)};
    }
    // What the keys alone cannot say.
    QString Check() const;
};

// A refusal may say why (a budget, a full drawing, a profile that went); older receivers leave it out.
struct TResourceAck {
    static constexpr TMessageType Type = mtResourceAck;
    quint64 Request = 0;
    bool Ok = false;
    std::optional<QString> Reason;
    static constexpr auto Fields() {
        return std::tuple{Field("req", &TResourceAck::Request), Field("ok", &TResourceAck::Ok),
                          Field("reason", &TResourceAck::Reason)};
    }
};

struct TPing {
    static constexpr TMessageType Type = mtPing;
    static constexpr auto Fields() { return std::tuple{}; }
};

// A farewell's reason is for people and logs; one without it still ends the connection politely.
struct TGoodbye {
    static constexpr TMessageType Type = mtGoodbye;
    std::optional<QString> Reason;
    static constexpr auto Fields() { return std::tuple{Field("reason", &TGoodbye::Reason)}; }
};

struct TError {
    static constexpr TMessageType Type = mtError;
    std::optional<QString> Reason;
    static constexpr auto Fields() { return std::tuple{Field("reason", &TError::Reason)}; }
};

// Password pairing from version 2 (CPace): the passive end's nonce and share, the active end's share,
// then a proof each way, the passive end's first.
struct TPakeChallenge {
    static constexpr TMessageType Type = mtPakeChallenge;
    QByteArray Nonce;
    QByteArray Share;
    static constexpr auto Fields() {
        return std::tuple{Field("nonce", &TPakeChallenge::Nonce, NonceSize),
                          Field("share", &TPakeChallenge::Share, ShareSize)};
    }
};

struct TPakeShare {
    static constexpr TMessageType Type = mtPakeShare;
    QByteArray Share;
    static constexpr auto Fields() { return std::tuple{Field("share", &TPakeShare::Share, ShareSize)}; }
};

struct TPakeProof {
    static constexpr TMessageType Type = mtPakeProof;
    QByteArray Mac;
    static constexpr auto Fields() { return std::tuple{Field("mac", &TPakeProof::Mac, MacSize)}; }
};

struct TPakeConfirm {
    static constexpr TMessageType Type = mtPakeConfirm;
    QByteArray Mac;
    static constexpr auto Fields() { return std::tuple{Field("mac", &TPakeConfirm::Mac, MacSize)}; }
};

// One message of a password-paired connection: its own payload and the tag that seals it.
struct TSealed {
    static constexpr TMessageType Type = mtSealed;
    QByteArray Payload;
    QByteArray Tag;
    static constexpr auto Fields() {
        return std::tuple{Field("msg", &TSealed::Payload), Field("tag", &TSealed::Tag, SealTagSize)};
    }
};

// In type order: alternative N-1 is message type N.
using TMessage = std::variant<THello, TPairRequest, TPairChallenge, TPairResponse, TPairResult, TUnpair, TUnpairDone,
                              TProfilesRequest, TProfilesList, TConnectProfile, TConnectResult, TResource,
                              TResourceAck, TPing, TGoodbye, TError, TPakeChallenge, TPakeShare, TPakeProof,
                              TPakeConfirm, TSealed>;

// A message, or why the map is not one: an unknown type, or the first key that is missing or mistyped
// ("Hello: key 'mgr': text expected").
struct TDecoded {
    std::optional<TMessage> Message;
    QString Error;
};

TDecoded DecodeMessage(const QCborMap& Map);
QByteArray EncodeFrame(const TMessage& Message);
// The payload alone, without the length prefix.
QByteArray EncodePayload(const TMessage& Message);

// Profile records carry no manager: the connection or reply they came with names it.
TProfiles WithManager(TProfiles Profiles, const QString& ManagerIdentifier);

// ---------------------------------------------------------------- discovery datagrams

struct TProbe {
    quint64 ProbeIdentifier = 0;
    QStringList Groups; // absent on the wire: empty
    QStringList Texts;
};

struct TProbeReply {
    quint64 ProbeIdentifier = 0;
    QString ManagerIdentifier;
    QString ManagerText;
    quint16 Port = 0;
    TProfiles Profiles;
    QString Name; // optional on the wire: empty when absent
};

// Names longer than this are cut in replies: a reply must fit the probe that asked for it.
inline constexpr qsizetype MaxReplyNameLength = 64;

// Padded to at least PaddedProbeSize. Returns an empty array when the filters make it exceed MaxProbeSize.
QByteArray EncodeProbe(const TProbe& Probe);
std::optional<TProbe> DecodeProbe(const QByteArray& Datagram);
// Never longer than MaxSize: profiles that would not fit are left out.
QByteArray EncodeReply(const TProbeReply& Reply, qsizetype MaxSize);
std::optional<TProbeReply> DecodeReply(const QByteArray& Datagram);

} // namespace TetheringProtocol
