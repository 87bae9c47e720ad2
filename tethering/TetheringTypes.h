#pragma once

#include "platform/Stream.h"

#include <QHostAddress>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

Q_DECLARE_LOGGING_CATEGORY(lcTethering)

// Raised by the tethering component when an operation cannot be carried out at all, e.g. a send to a
// profile that this profile is not connected to.
class ETetheringException : public std::runtime_error {
public:
    explicit ETetheringException(const QString& Message) : std::runtime_error(Message.toStdString()) {}
};

// What an asynchronous send reports when the receiver answered that it would not take the resource (its
// handler refused it, with the reason in what()). The connection goes on; sending the same again is
// up to the sender.
class ETetheringRefused : public ETetheringException {
public:
    using ETetheringException::ETetheringException;
};

enum TTetheringProfileType : std::uint8_t {
    ptApp = 0,
};

// The description of a profile, local or remote. Two infos name the same profile when manager and
// profile identifiers agree; the other fields are what its manager announced.
struct TTetheringProfileInfo {
    QString ManagerIdentifier;
    QString ProfileIdentifier;
    QString ProfileText;
    QString ProfileGroup;
    TTetheringProfileType ProfileType = ptApp;
    int ProfileVersion = 1;
    QString AllowedConnections = QStringLiteral("Network");

    bool SameProfile(const TTetheringProfileInfo& Other) const {
        return ManagerIdentifier == Other.ManagerIdentifier && ProfileIdentifier == Other.ProfileIdentifier;
    }
    friend bool operator==(const TTetheringProfileInfo&, const TTetheringProfileInfo&) = default;
};

// The description of a manager: who it is and where it answers. DisplayName is the name people know
// it by, as its discovery reply gave it (empty when it gave none); like the text, it is what the remote
// manager says of itself.
struct TTetheringManagerInfo {
    // A constructor, so that the four-field braces written before DisplayName existed still say it all.
    TTetheringManagerInfo(QString Identifier = {}, QString Text = {}, QHostAddress AnAddress = {}, quint16 APort = 0,
                          QString Name = {})
        : ManagerIdentifier(std::move(Identifier)), ManagerText(std::move(Text)), Address(std::move(AnAddress)),
          Port(APort), DisplayName(std::move(Name)) {}

    QString ManagerIdentifier;
    QString ManagerText;
    QHostAddress Address;
    quint16 Port = 0;
    QString DisplayName;

    friend bool operator==(const TTetheringManagerInfo&, const TTetheringManagerInfo&) = default;
};

// An index outside a list. A std::out_of_range, so either name catches it.
class EArgumentOutOfRangeException : public std::out_of_range {
public:
    using std::out_of_range::out_of_range;
};

// A list with range-checked access: an index outside the list throws EArgumentOutOfRangeException.
// Items come back as copies, so `List()[0]` on a returned list never dangles.
template <typename T>
class TTetheringList {
public:
    TTetheringList() = default;
    explicit TTetheringList(QList<T> Items) : fItems(std::move(Items)) {}

    qsizetype Count() const { return fItems.size(); }
    bool IsEmpty() const { return fItems.isEmpty(); }
    T Items(qsizetype Index) const {
        if (Index < 0 || Index >= fItems.size())
            throw EArgumentOutOfRangeException("tethering list index " + std::to_string(Index) + " outside 0.." +
                                    std::to_string(fItems.size()));
        return fItems.at(Index);
    }
    T operator[](qsizetype Index) const { return Items(Index); }
    const QList<T>& AsList() const { return fItems; }
    QList<T>& AsList() { return fItems; }
    auto begin() const { return fItems.begin(); }
    auto end() const { return fItems.end(); }

private:
    QList<T> fItems;
};

using TTetheringProfileInfoList = TTetheringList<TTetheringProfileInfo>;
using TTetheringManagerInfoList = TTetheringList<TTetheringManagerInfo>;

enum TResourceType : std::uint8_t {
    rtString = 0,
    rtStream = 1,
};

// What a resource carries: a string or a stream. The stream belongs to the value.
class TResourceValue {
public:
    TResourceValue() = default;
    explicit TResourceValue(QString Text) : fDataType(rtString), fString(std::move(Text)) {}
    explicit TResourceValue(std::unique_ptr<TStream> Stream) : fDataType(rtStream), fStream(std::move(Stream)) {}

    TResourceType DataType() const { return fDataType; }
    const QString& AsString() const { return fString; }
    // The stream of a stream resource, nullptr for a string.
    TStream* AsStream() const { return fStream.get(); }

private:
    TResourceType fDataType = rtString;
    QString fString;
    std::unique_ptr<TStream> fStream;
};

// A resource received from a remote profile. It and its stream live until the handler returns.
class TRemoteResource {
public:
    TRemoteResource(TTetheringProfileInfo Sender, QString Hint, TResourceValue Value)
        : fProfile(std::move(Sender)), fHint(std::move(Hint)), fValue(std::move(Value)) {}
    TRemoteResource(const TRemoteResource&) = delete;
    TRemoteResource& operator=(const TRemoteResource&) = delete;

    // The description the sender passed, unchanged.
    const QString& Hint() const { return fHint; }
    // The resource has no name of its own beyond its hint.
    const QString& Name() const { return fHint; }
    TResourceType ResType() const { return fValue.DataType(); }
    const TResourceValue& Value() const { return fValue; }
    // The remote profile that sent it.
    const TTetheringProfileInfo& Profile() const { return fProfile; }
    // The key, in hex, that its sender proved on this connection that it numbers its resources under
    // (peers from version 2); empty when it proved none. Unlike the manager identifier, which any peer
    // may claim, it names the same sender on every connection and no one else.
    const QString& ProvenSender() const { return fProvenSender; }
    void SetProvenSender(QString Key) { fProvenSender = std::move(Key); }

    // A handler that cannot take the resource (no room left for it, say) refuses it, on the thread that
    // runs the handler and before it returns: the sender's acknowledgement then says ok: false with
    // Reason, and the same resource sent again is handed over again rather than taken as a repeat.
    void Refuse(const QString& Reason) const {
        fRefused = true;
        fRefusal = Reason;
    }
    bool Refused() const { return fRefused; }
    const QString& Refusal() const { return fRefusal; }

private:
    TTetheringProfileInfo fProfile;
    QString fHint;
    TResourceValue fValue;
    QString fProvenSender;
    // Set by the handler through the const reference it is given.
    mutable bool fRefused = false;
    mutable QString fRefusal;
};

using TTetheringProfileEvent = std::function<void(QObject* Sender, const TTetheringProfileInfo& AProfileInfo)>;
using TResourceUpdatedEvent = std::function<void(QObject* Sender, const TRemoteResource& AResource)>;
using TTetheringUnPairManagerEvent =
    std::function<void(QObject* Sender, const TTetheringManagerInfo& AManagerInfo)>;
using TTetheringManagerEvent = std::function<void(QObject* Sender, const TTetheringManagerInfo& AManagerInfo)>;
using TTetheringDiscoveryEvent =
    std::function<void(QObject* Sender, const TTetheringManagerInfoList& ARemoteManagers)>;
using TTetheringProfilesEvent =
    std::function<void(QObject* Sender, const TTetheringProfileInfoList& ARemoteProfiles)>;
using TTetheringPairEvent = std::function<void(QObject* Sender, const TTetheringManagerInfo& AManagerInfo,
                                               bool Succeeded, const QString& Reason)>;

// What the active end looks for and where.
struct TTetheringDiscoveryOptions {
    int TimeoutMs = 1500;
    QStringList Groups; // exact, case-sensitive; empty matches every group
    QStringList Texts;  // exact, case-sensitive; empty matches every text
    QList<std::pair<QHostAddress, quint16>> Targets; // unicast probes, port 0 = the manager's discovery port
    bool UseBroadcast = true;
    bool UseMulticast = true;
};

// Timings of a manager. The defaults are the documented protocol values; tests shorten them.
struct TTetheringTimeouts {
    int KeepAliveMs = 1000;
    int DeadPeerMs = 5000;
    int RequestMs = 10000;
    int PairRetryBaseMs = 1000;
    int PairRetryMaxMs = 30000;
    // A connection that others opened must be paired this long after its Hello (or after its pairing
    // ended), or it is closed: room for someone to type an access code, and no longer, since pings
    // and other keep-alives do not count as pairing.
    int PairDeadlineMs = 60000;
};

// What a manager lets others on the network make it hold or do, each a budget with a default that a
// desktop on a busy home network never reaches. Whatever goes past one is refused, logged and, where the
// protocol has an answer for it, answered with the reason; nothing past a budget ever crashes or grows.
struct TTetheringBudgets {
    // Bytes of received resources handed over but not yet handled, across all connections. At this
    // many every connection stops being read until half of them are handled: the sender waits in the
    // network, and nothing is refused or lost. Default 256 MiB.
    qint64 UnhandledResourceBytes = 256 * 1024 * 1024;
    // Profiles one remote manager may list; a longer list ends its connection with the reason.
    // Default 64.
    int ProfilesPerPeer = 64;
    // CBOR items (every value, key and container) in one frame, and how deeply containers nest. The
    // payload reader stops at the first item past either, before it keeps anything more. Protocol
    // messages need a few items per profile and four levels. Defaults 8192 and 8.
    int CborItemsPerFrame = 8192;
    int CborDepthPerFrame = 8;
    // Characters of a manager identifier (ours are 36); a Hello with a longer one is refused.
    // Default 128.
    int ManagerIdentifierLength = 128;
    // Bytes the receiver may spend remembering which numbered resources it handled, across all
    // senders; past it the senders heard from least recently are forgotten first. Default 4 MiB.
    qint64 RepeatMemoryBytes = 4 * 1024 * 1024;
    // Connections from others that are not paired (yet), from one address group (IPv4 addresses
    // whole, IPv6 by /64) and in all. One more always gets in: the unpaired connection that made no
    // pairing progress for longest, of the newcomer's group when that is at its share, otherwise of
    // the groups holding most, is told why and closed. Defaults 16 and 128, well below the
    // descriptors a process gets.
    int UnpairedConnectionsPerAddress = 16;
    int UnpairedConnections = 128;
    // What one search collects: managers, and profiles in all. Later answers are dropped, and the
    // search still ends on its deadline. Defaults 256 and 1024.
    int ManagersPerDiscovery = 256;
    int ProfilesPerDiscovery = 1024;
};

// Why a pairing failed, for code to act on; the result's Reason says it for people.
enum TTetheringPairError : std::uint8_t {
    peNone = 0,
    pePasswordRequired = 1, // the remote manager has a password and none was given
    peWrongPassword = 2,
    peRateLimited = 3,      // too many wrong answers from this address lately: try again later
    peRefused = 4,          // the remote manager said no for another reason
    peUnproven = 5,         // the remote manager could not prove that it knows the password
    peLost = 6,             // the connection ended, or never came up
    peNoAnswer = 7,         // no answer within the request time
    peNotPossible = 8,      // not enabled, no address, or a pairing already in progress
    peUnsupported = 9,      // a password was given, and the remote manager is too old to check it safely
};

struct TTetheringPairResult {
    bool Succeeded = false;
    QString Reason;
    TTetheringPairError Error = peNone;
};

// How an app profile's connect to a remote profile ended. Refused: the remote profile answered no, and
// Reason is its own words, meant for people (a full room, say); otherwise Reason says why no answer
// came (not paired, no such remote profile, no answer in time).
struct TTetheringConnectResult {
    bool Connected = false;
    bool Refused = false;
    QString Reason;
};
