#pragma once

#include "tethering/TetheringTypes.h"

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QString>

#include <cstdint>

// The wire format of docs/protocol.md as pure functions on values: nothing here touches a socket.
namespace TetheringProtocol {

inline constexpr int Version = 1;
inline constexpr quint16 DefaultDiscoveryPort = 52317;
inline constexpr char MulticastGroup[] = "239.255.82.17";
inline constexpr qsizetype MaxFrameSize = 16 * 1024 * 1024;
// Until a connection is paired only handshake and pairing messages can come, none of them large: a
// peer that has proved nothing cannot make the receiver hold megabytes for it.
inline constexpr qsizetype MaxUnpairedFrameSize = 64 * 1024;
inline constexpr qsizetype FrameHeaderSize = 4;
inline constexpr qsizetype MinProbeSize = 256;
// What our own probes are padded to: room for a reply with a profile and a long name.
inline constexpr qsizetype PaddedProbeSize = 512;
inline constexpr qsizetype MaxProbeSize = 1200;
inline constexpr qsizetype NonceSize = 32;
inline constexpr char DatagramMagic[] = "ZLVD";
// What the payload reader takes in one frame or datagram unless told otherwise (TTetheringBudgets).
inline constexpr int DefaultMaxItems = 8192;
inline constexpr int DefaultMaxDepth = 8;

// Message types of the TCP link. Never renumber, never reuse.
enum TMessageType : std::uint8_t {
    mtHello = 1,
    mtPairRequest = 2,
    mtPairChallenge = 3,
    mtPairResponse = 4,
    mtPairResult = 5,
    mtUnpair = 6,
    mtUnpairDone = 7,
    mtProfilesRequest = 8,
    mtProfilesList = 9,
    mtConnectProfile = 10,
    mtConnectResult = 11,
    mtResource = 12,
    mtResourceAck = 13,
    mtPing = 14,
    mtGoodbye = 15,
    mtError = 16,
};

enum TDatagramType : std::uint8_t {
    dtProbe = 1,
    dtReply = 2,
};

QString MessageTypeName(int Type);

// ---------------------------------------------------------------- frames

// Length prefix and payload of one message. The caller keeps payloads within MaxFrameSize.
QByteArray EncodeFrame(const QCborMap& Message);

// Cuts a byte stream into messages. Bytes arrive in any pieces; a frame split across pieces is
// finished when the rest arrives. After an error the decoder stays failed.
class TFrameDecoder {
public:
    enum TResult { frNeedMore, frMessage, frError };

    void Append(const QByteArray& Bytes);
    // The next complete message, or frNeedMore, or frError with a reason.
    TResult Next(QCborMap& Message, QString& Error);
    qsizetype Buffered() const { return fBuffer.size() - fOffset; }
    // The longest payload taken from now on, at most MaxFrameSize; a frame already being received
    // is held to the new limit too.
    void SetMaxFrameSize(qsizetype Size) { fMaxFrameSize = qBound(qsizetype(1), Size, MaxFrameSize); }
    qsizetype MaxFrame() const { return fMaxFrameSize; }
    // CBOR items and nesting depth taken in one payload (see DecodePayload).
    void SetItemLimits(int MaxItems, int MaxDepth) {
        fMaxItems = qMax(1, MaxItems);
        fMaxDepth = qMax(1, MaxDepth);
    }

private:
    QByteArray fBuffer;
    qsizetype fOffset = 0;
    qsizetype fMaxFrameSize = MaxFrameSize;
    int fMaxItems = DefaultMaxItems;
    int fMaxDepth = DefaultMaxDepth;
    bool fFailed = false;
};

// Decodes exactly one CBOR map that fills Payload; anything else is an error. Unsigned integers above
// 2^63 - 1, which QCborValue cannot hold as integers, come out as positive bignums of eight bytes.
// More than MaxItems items (keys, values and containers, the map itself included) or containers nested
// deeper than MaxDepth (the map is depth 1) are an error, found before anything past them is kept: a
// frame of millions of tiny items costs no more than its bytes.
bool DecodePayload(const QByteArray& Payload, QCborMap& Message, QString& Error, int MaxItems = DefaultMaxItems,
                   int MaxDepth = DefaultMaxDepth);

// A message map with its type set, for building messages by hand (tests, tools); the engine speaks
// through the typed messages of TetheringMessages.h.
QCborMap MakeMessage(TMessageType Type);

// An IPv4 address as itself, not as the IPv4-mapped IPv6 form a dual-stack socket reports, so that the
// same peer always looks the same.
QHostAddress PlainAddress(const QHostAddress& Address);

// Whether a profile is one that a probe's filters select.
bool MatchesFilter(const TTetheringProfileInfo& Profile, const QStringList& Groups, const QStringList& Texts);

} // namespace TetheringProtocol
