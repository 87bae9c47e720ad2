// What a peer can do wrong on the wire: raw sockets speak to the desktop's manager, and each bad
// input must end that peer's connection with a logged reason and leave everything else as it was.
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringPairing.h"
#include "tethering/tests/TetheringTestUtil.h"

#include <QCborArray>
#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>

using namespace TetheringProtocol;
using namespace Qt::StringLiterals;

namespace {

// Guards gLog: messages are logged on the desktop's threads while the test thread searches or
// clears the list.
std::mutex gLogMutex;
QStringList gLog;
// Set in initTestCase, where the capturing handler is installed, and put back in cleanupTestCase.
QtMessageHandler gPreviousHandler = nullptr;

// Keeps lines of exactly this category for LogContains and passes the rest on. Captured lines
// return early, so they do not show up in the test output. The category pointer is tested before
// it is compared because it may be null.
void CaptureTetheringLog(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
    if (Context.category && QLatin1StringView(Context.category) == QLatin1StringView("zelvane.tethering")) {
        std::lock_guard lock(gLogMutex);
        gLog.append(Message);
        return;
    }
    gPreviousHandler(Type, Context, Message);
}

// Looks for Text as a substring of the lines logged since init cleared the list. A match says that
// some connection of this test caused the line, not which one.
bool LogContains(const QString& Text) {
    std::lock_guard lock(gLogMutex);
    for (const QString& line : std::as_const(gLog)) {
        if (line.contains(Text))
            return true;
    }
    return false;
}

// Takes the length apart from the payload so that a header can announce something other than what
// follows: 10 bytes under a length of 100 make a frame that stays unfinished. The overload below
// fills in the true length.
QByteArray RawFrame(const QByteArray& Payload, quint32 Length) {
    // Leaving the four bytes uninitialised is fine because the next line overwrites all of them
    // with the big-endian length.
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian(Length, frame.data());
    return frame + Payload;
}

QByteArray RawFrame(const QByteArray& Payload) {
    return RawFrame(Payload, static_cast<quint32>(Payload.size()));
}

// Starts from MakeMessage's map and adds the keys as given, without checking them against the
// type. That lets a scenario put a text where bytes belong. A key that is already in the map is
// replaced.
QCborMap Message(TMessageType Type, std::initializer_list<std::pair<const char*, QCborValue>> Keys) {
    QCborMap map = MakeMessage(Type);
    for (const auto& [key, value] : Keys)
        map.insert(QLatin1StringView(key), value);
    return map;
}

// One entry of a profile list, as PairRequest and ProfilesList carry it. The group matches the
// default group of the desktop's profile.
QCborValue ProfileRecord(const QString& Id) {
    return QCborMap{{QStringLiteral("id"), Id},
                    {QStringLiteral("text"), QStringLiteral("Raw")},
                    {QStringLiteral("group"), QStringLiteral("Zelvane")},
                    {QStringLiteral("ver"), 1},
                    {QStringLiteral("type"), 0}};
}

// The bad inputs, as scenarios built once the fixture knows the identities involved.
enum TScenario {
    scGarbagePayload,
    scBrokenMap,
    scZeroLength,
    scOverMaximum,
    scTrailingBytes,
    scArrayPayload,
    scNoType,
    scUnknownType,
    scBeforeHello,
    scSecondHello,
    scHelloAsDesktop,
    scHelloAsConnectedManager,
    scOtherVersion,
    scMistypedKey,
    scResponseWithoutChallenge,
    scConnectBeforePairing,
    scResourceBeforePairing,
    scResourceBeforeConnecting,
    scForgedConnect,
    scForgedResourceSender,
    scTruncatedFrame,
    scLargeBeforePairing,
    scLargeAfterUnpairing,
    scNumberWithoutSession,
    scLongManagerIdentifier,
    scTooManyProfiles,
    scTooManyItems,
    scTooDeep,
};

// The positive acknowledgements a raw peer has read so far, by request.
class TAckReader {
public:
    // Polls once: waits up to 10 ms, then takes whatever has arrived. Tests call it again and
    // again inside QTRY loops. Messages other than positive acknowledgements are read and dropped,
    // so nothing else can be looked for on the same socket afterwards.
    void Read(QTcpSocket& Socket) {
        Socket.waitForReadyRead(10);
        fDecoder.Append(Socket.readAll());
        QCborMap message;
        QString error;
        while (fDecoder.Next(message, error) == TFrameDecoder::frMessage) {
            if (message.value(QLatin1StringView("t")).toInteger() == mtResourceAck &&
                message.value(QLatin1StringView("ok")).toBool())
                Acknowledged.append(message.value(QLatin1StringView("req")).toInteger());
        }
    }
    // Request numbers in the order their acknowledgements came; a number acknowledged twice would
    // be listed twice.
    QList<qint64> Acknowledged;

private:
    // Lives as long as the reader because a frame may be split over two reads. A new decoder per
    // call would lose the first half.
    TFrameDecoder fDecoder;
};

// The first message a desktop sends a raw peer that connects from From and says Hello: Hello when the
// connection is taken, Error with the reason when it is refused; an empty map when none came.
QCborMap FirstAnswer(QTcpSocket& Socket, const QHostAddress& From, quint16 Port, const QString& Manager) {
    // Binding before connecting chooses the source address, which is what the desktop groups
    // unpaired connections by. Port 0 leaves the port to the system.
    Socket.bind(From, 0);
    Socket.connectToHost(QHostAddress::LocalHost, Port);
    if (!Socket.waitForConnected(3000))
        return {};
    Socket.write(EncodeFrame(Message(mtHello, {{"v", TetheringProtocol::Version}, {"mgr", Manager}, {"text", u"Raw"_s}})));
    TFrameDecoder decoder;
    QCborMap message;
    QString error;
    // Three times 5000 ms: a ceiling of 15 seconds for a busy machine, not an expected duration.
    QDeadlineTimer patience(3 * TestTimeouts().DeadPeerMs);
    while (!patience.hasExpired()) {
        // The decoder is asked before the socket, so a message completed by the previous read is
        // returned without waiting for more data.
        if (decoder.Next(message, error) == TFrameDecoder::frMessage)
            return message;
        // Gives up only when nothing new came, the connection is gone and the buffer is empty. A
        // refused peer gets its Error just before the close, and those last bytes must still reach
        // the decoder.
        if (!Socket.waitForReadyRead(100) && Socket.state() != QAbstractSocket::ConnectedState &&
            Socket.bytesAvailable() == 0)
            return {};
        decoder.Append(Socket.readAll());
    }
    // Reached when the time is up. Undecodable bytes end here or at the return above too, since
    // any result other than a message keeps the loop going.
    return {};
}

// (session, sequence) of numbered resources; -1 for a resource without numbers.
using TNumbers = QList<QPair<qint64, qint64>>;

} // namespace

Q_DECLARE_METATYPE(TScenario)

class TestTetheringEngine : public QObject {
    Q_OBJECT

    std::unique_ptr<TDesktopSide> fDesktop;
    // Declared after the desktop and so destroyed before it, the same order cleanup uses.
    std::unique_ptr<TActiveSide> fCompanion;
    // Both raw identifiers are drawn anew in init, so no test meets the identity of an earlier
    // one.
    QString fRawManager;
    QString fRawProfile;

    // Frames a Hello with a free choice of identity and version, so the same helper serves the
    // valid opening and the scenarios that claim another manager's identifier or version 2.
    QByteArray Hello(const QString& Manager, int WithVersion = TetheringProtocol::Version) const {
        return EncodeFrame(Message(mtHello, {{"v", WithVersion}, {"mgr", Manager}, {"text", QStringLiteral("Raw")}}));
    }
    // The fixture's desktop has no password, so this one message completes the pairing. That is
    // why tests can write it and Connect in a single burst without reading an answer in between.
    QByteArray PairRequest() const {
        return EncodeFrame(Message(mtPairRequest, {{"nonce", QByteArray(NonceSize, 'n')},
                                                   {"profiles", QCborArray{ProfileRecord(fRawProfile)}}}));
    }
    // The receiver is the desktop's real profile, so in a forged connect the sender is the one
    // thing wrong.
    QByteArray Connect(const QString& From) const {
        return EncodeFrame(Message(mtConnectProfile, {{"req", 1},
                                                      {"from", From},
                                                      {"to", fDesktop->Profile->Identifier()},
                                                      {"back", false}}));
    }
    // A 28-byte binary resource under the same hint and size that CheckUntouched sends, so a
    // refusal cannot be due to the content.
    QByteArray Resource(const QString& From) const {
        return EncodeFrame(Message(mtResource, {{"req", 2},
                                                {"from", From},
                                                {"to", fDesktop->Profile->Identifier()},
                                                {"hint", QStringLiteral("SceneUpdate")},
                                                {"bin", QByteArray(28, 'x')}}));
    }

    // A resource from the raw profile with its request and, unless Session is negative, its numbers.
    QByteArray NumberedResource(qint64 Request, qint64 Session, qint64 Sequence) const {
        // Strips the frame header, parses the payload back and edits that, so the result differs
        // from Resource in the request and the numbers alone.
        QCborMap resource = QCborValue::fromCbor(Resource(fRawProfile).mid(FrameHeaderSize)).toMap();
        resource.insert(QLatin1StringView("req"), Request);
        // A negative Session leaves out both keys, and Sequence is then ignored; the table's pair
        // {-1, -1} uses this.
        if (Session >= 0) {
            resource.insert(QLatin1StringView("ses"), Session);
            resource.insert(QLatin1StringView("seq"), Sequence);
        }
        return EncodeFrame(resource);
    }

    // Builds the whole burst for one scenario. Where it has several messages, those ahead of the
    // last are valid and bring the session to the state in which the last is wrong, so the logged
    // reason belongs to the last. The identities it uses exist only after init, which is why the
    // data table carries enumerators and not bytes.
    QByteArray Bytes(TScenario Scenario) const {
        const QByteArray hello = Hello(fRawManager);
        const QString companionProfile = fCompanion->Profile->Identifier();
        switch (Scenario) {
        case scGarbagePayload:
            return RawFrame(QByteArray("\xff\xfe garbage", 10));
        case scBrokenMap:
            // A map of two pairs that ends after the first key.
            return RawFrame(QByteArray("\xa2\x61t", 3));
        case scZeroLength:
            return RawFrame({}, 0);
        // The header alone is enough to be refused, so 16 bytes stand in for a payload of more
        // than 16 MiB.
        case scOverMaximum:
            return RawFrame(QByteArray(16, 'x'), MaxFrameSize + 1);
        // The length covers the extra byte: the frame itself is complete, and the surplus shows
        // only once the map inside it has been parsed.
        case scTrailingBytes:
            return RawFrame(QCborValue(MakeMessage(mtPing)).toCbor() + '\0');
        case scArrayPayload:
            return RawFrame(QCborValue(QCborArray{1, 2}).toCbor());
        case scNoType:
            return RawFrame(QCborValue(QCborMap{{QStringLiteral("x"), 1}}).toCbor());
        case scUnknownType:
            return hello + EncodeFrame(MakeMessage(static_cast<TMessageType>(99)));
        case scBeforeHello:
            return PairRequest();
        case scSecondHello:
            return hello + hello;
        case scHelloAsDesktop:
            return Hello(fDesktop->Manager->Identifier());
        // The companion paired in init and is still connected, so its identifier is taken. The
        // desktop must keep the connection it has and end the new one.
        case scHelloAsConnectedManager:
            return Hello(fCompanion->Manager->Identifier());
        case scOtherVersion:
            return Hello(fRawManager, 2);
        case scMistypedKey:
            return hello + EncodeFrame(Message(mtPairRequest, {{"nonce", QStringLiteral("text")},
                                                               {"profiles", QCborArray{}}}));
        case scResponseWithoutChallenge:
            return hello + EncodeFrame(Message(mtPairResponse, {{"mac", QByteArray(32, 'm')}}));
        case scConnectBeforePairing:
            return hello + Connect(fRawProfile);
        case scResourceBeforePairing:
            return hello + Resource(fRawProfile);
        // Pairing succeeds here but no ConnectProfile follows, which separates this refusal from
        // the one before pairing.
        case scResourceBeforeConnecting:
            return hello + PairRequest() + Resource(fRawProfile);
        // The sender named is a real profile that the desktop knows, but it belongs to the
        // companion's connection. A check that the profile merely exists would let this pass.
        case scForgedConnect:
            return hello + PairRequest() + Connect(companionProfile);
        // The raw profile connects properly first, so the resource gets past the pairing and
        // connection checks and fails on its sender.
        case scForgedResourceSender:
            return hello + PairRequest() + Connect(fRawProfile) + Resource(companionProfile);
        // Ten of 100 announced bytes are no error in themselves: the decoder waits for the rest.
        // The connection ends through the dead-peer time, which makes this the slow row of the
        // table.
        case scTruncatedFrame:
            return hello + RawFrame(QByteArray(10, 'x'), 100);
        // 65537 bytes would be allowed once paired, since the full limit is 16777216; the lower
        // limit for unpaired peers is what refuses it.
        case scLargeBeforePairing:
            return hello + RawFrame(QByteArray(16, 'x'), MaxUnpairedFrameSize + 1);
        // Unpairing must bring the lower limit back. If the limit stayed raised, this frame would
        // wait for its remaining bytes and end with a different reason in the log.
        case scLargeAfterUnpairing:
            return hello + PairRequest() + EncodeFrame(MakeMessage(mtUnpair)) +
                   RawFrame(QByteArray(16, 'x'), MaxUnpairedFrameSize + 1);
        case scLongManagerIdentifier:
            return Hello(QString(TTetheringBudgets().ManagerIdentifierLength + 1, u'm'));
        case scTooManyProfiles: {
            QCborArray profiles;
            // Runs to the budget inclusive, so 65 records against a budget of 64. The expected
            // text counts this list alone, without the profile that PairRequest already named.
            // Each record gets its own identifier, so duplicates cannot lower the count.
            for (int i = 0; i <= TTetheringBudgets().ProfilesPerPeer; ++i)
                profiles.append(ProfileRecord(QUuid::createUuid().toString(QUuid::WithoutBraces)));
            return hello + PairRequest() + EncodeFrame(Message(mtProfilesList, {{"profiles", profiles}}));
        }
        case scTooManyItems: {
            // One-byte items under a key the Ping ignores: small in bytes, many in items.
            QCborArray items;
            // The zeros alone reach the budget; the array, the map and its keys take the frame
            // over it.
            for (int i = 0; i < TTetheringBudgets().CborItemsPerFrame; ++i)
                items.append(0);
            return hello + EncodeFrame(Message(mtPing, {{"pad", items}}));
        }
        case scTooDeep: {
            QCborValue nested(0);
            // Eight arrays around a number, inside the message's own map, make nine nested
            // containers against a budget of 8.
            for (int i = 0; i < TTetheringBudgets().CborDepthPerFrame; ++i)
                nested = QCborArray{nested};
            return hello + EncodeFrame(Message(mtPing, {{"pad", nested}}));
        }
        // Edits the map by hand because NumberedResource writes both numbers or neither, and here
        // the sequence must come without its session.
        case scNumberWithoutSession: {
            QCborMap resource = QCborValue::fromCbor(Resource(fRawProfile).mid(FrameHeaderSize)).toMap();
            resource.insert(QLatin1StringView("seq"), 1);
            return hello + PairRequest() + Connect(fRawProfile) + EncodeFrame(resource);
        }
        }
        // Every enumerator returns from the switch above. With no default case, a compiler can
        // warn when a new scenario is left without bytes.
        return {};
    }

    // The desktop still serves the well-behaved companion, and lists exactly its profile.
    void CheckUntouched() {
        // Waits, because the desktop may still be removing a dropped peer's profile when the raw
        // socket already reads as closed. A failed check returns from this helper only: the test
        // is marked failed, but its remaining lines still run.
        QTRY_COMPARE(fDesktop->Manager->RemoteProfiles().Count(), 1);
        QCOMPARE(fDesktop->Manager->RemoteProfiles()[0].ProfileIdentifier, fCompanion->Profile->Identifier());
        TMemoryStream stream(std::vector<std::uint8_t>(28, 1));
        // This send adds one to the desktop's received count, which callers must reckon with when
        // they compare counts afterwards.
        QVERIFY(fCompanion->Profile->SendStream(fCompanion->DesktopProfile(*fDesktop), QStringLiteral("SceneUpdate"),
                                                stream));
        std::lock_guard lock(fDesktop->Mutex);
        // Other managers may have unpaired during the test, so the list need not be empty; it must
        // just not name the companion.
        for (const TTetheringManagerInfo& unpaired : fDesktop->UnPairs)
            QVERIFY(unpaired.ManagerIdentifier != fCompanion->Manager->Identifier());
    }

private Q_SLOTS:
    void initTestCase() { gPreviousHandler = qInstallMessageHandler(CaptureTetheringLog); }
    void cleanupTestCase() { qInstallMessageHandler(gPreviousHandler); }

    // Runs before each data row, so every row gets its own desktop and a companion that is paired
    // and connected. If a check in here fails, the test function is not run for that row.
    void init() {
        {
            std::lock_guard lock(gLogMutex);
            // Without this, a reason logged in an earlier row could satisfy LogContains in this
            // one.
            gLog.clear();
        }
        fRawManager = QUuid::createUuid().toString(QUuid::WithoutBraces);
        fRawProfile = QUuid::createUuid().toString(QUuid::WithoutBraces);
        fDesktop = std::make_unique<TDesktopSide>();
        fDesktop->Start();
        fCompanion = std::make_unique<TActiveSide>();
        QVERIFY(fCompanion->PairWith(*fDesktop).Succeeded);
        QVERIFY(fCompanion->Profile->Connect(fCompanion->DesktopProfile(*fDesktop)));
        // Connect can return before the desktop's own connect handler has run on its thread.
        // Waiting for the recorded connection keeps that handler from overlapping with the test.
        QTRY_COMPARE(fDesktop->ConnectCount(), std::size_t(1));
    }

    void cleanup() {
        // The companion leaves while its desktop is still running; the other order would take the
        // desktop away from under a live connection.
        fCompanion.reset();
        fDesktop.reset();
    }

    void badInputEndsOnlyThatConnection_data() {
        QTest::addColumn<TScenario>("scenario");
        // Part of the expected log line, not the whole of it. Numbers in it are traced to the
        // scenario's bytes: 16777217 is MaxFrameSize plus one, 65537 is 64 KiB plus one.
        QTest::addColumn<QString>("logged");
        QTest::newRow("garbage payload") << scGarbagePayload << QStringLiteral("payload is not a CBOR map");
        QTest::newRow("map cut short") << scBrokenMap << QStringLiteral("malformed CBOR");
        QTest::newRow("zero length") << scZeroLength << QStringLiteral("frame length 0");
        QTest::newRow("over the maximum") << scOverMaximum << QStringLiteral("frame length 16777217");
        QTest::newRow("bytes after the map") << scTrailingBytes << QStringLiteral("1 bytes after the CBOR map");
        QTest::newRow("array, not map") << scArrayPayload << QStringLiteral("not a CBOR map");
        QTest::newRow("no type") << scNoType << QStringLiteral("without an unsigned type");
        QTest::newRow("unknown type") << scUnknownType << QStringLiteral("unknown message type 99");
        QTest::newRow("before Hello") << scBeforeHello << QStringLiteral("PairRequest before Hello");
        QTest::newRow("second Hello") << scSecondHello << QStringLiteral("second Hello");
        QTest::newRow("Hello as the desktop") << scHelloAsDesktop << QStringLiteral("or ours");
        QTest::newRow("Hello as a connected manager") << scHelloAsConnectedManager
                                                      << QStringLiteral("is already connected");
        QTest::newRow("other protocol version") << scOtherVersion << QStringLiteral("protocol version 2");
        QTest::newRow("mistyped key") << scMistypedKey << QStringLiteral("key 'nonce'");
        QTest::newRow("response without challenge") << scResponseWithoutChallenge
                                                    << QStringLiteral("PairResponse without a challenge");
        QTest::newRow("connect before pairing") << scConnectBeforePairing
                                                << QStringLiteral("ConnectProfile before pairing");
        QTest::newRow("resource before pairing") << scResourceBeforePairing
                                                 << QStringLiteral("Resource before pairing");
        QTest::newRow("resource before connecting") << scResourceBeforeConnecting
                                                    << QStringLiteral("which are not connected");
        QTest::newRow("connect for another's profile") << scForgedConnect << QStringLiteral("not a profile of");
        QTest::newRow("resource from another's profile") << scForgedResourceSender
                                                         << QStringLiteral("not a profile of");
        // The same reason as in silentPeerIsDropped: an unfinished frame followed by silence is
        // handled as silence.
        QTest::newRow("truncated frame") << scTruncatedFrame << QStringLiteral("no data from the peer");
        QTest::newRow("over 64 KiB before pairing") << scLargeBeforePairing << QStringLiteral("frame length 65537");
        QTest::newRow("over 64 KiB after unpairing") << scLargeAfterUnpairing << QStringLiteral("frame length 65537");
        QTest::newRow("resource number without a session") << scNumberWithoutSession << QStringLiteral("key 'ses'");
        QTest::newRow("manager identifier over its budget")
            << scLongManagerIdentifier << QStringLiteral("manager identifier of 129 characters exceeds the budget");
        QTest::newRow("profiles over the budget per manager")
            << scTooManyProfiles << QStringLiteral("65 profiles exceed the budget of 64");
        QTest::newRow("CBOR items over the budget") << scTooManyItems << QStringLiteral("more CBOR items than");
        QTest::newRow("CBOR nested over the budget") << scTooDeep << QStringLiteral("CBOR nested deeper than 8");
    }

    void badInputEndsOnlyThatConnection() {
        QFETCH(TScenario, scenario);
        QFETCH(QString, logged);
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
        QVERIFY(raw.waitForConnected(3000));
        // The bytes are only buffered here; the event loop that the next line runs sends them and
        // notices the close.
        raw.write(Bytes(scenario));
        // Allows 15 seconds, since the truncated frame is dropped only after the 5-second
        // dead-peer time. The other rows leave as soon as the state changes.
        QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::UnconnectedState, 3 * TestTimeouts().DeadPeerMs);
        QVERIFY2(LogContains(logged), qPrintable(QStringLiteral("expected '%1' in the log").arg(logged)));
        // Nothing the raw peer sent reached the profile.
        QCOMPARE(fDesktop->ReceivedCount(), std::size_t(0));
        CheckUntouched();
        // The one resource is CheckUntouched's own. Read without waiting, the count relies on
        // SendStream returning true only after the desktop's handler has recorded the resource. A
        // second one would mean that something of the raw peer got through late.
        QCOMPARE(fDesktop->ReceivedCount(), std::size_t(1));
    }

    // Unpaired connections beyond the budgets: the newcomer is served, and the unpaired connection idle
    // longest (here the first, which only said Hello) is told why and closed; the paired companion
    // keeps sending. Addresses are loopback ones of their own (127.0.0.x). Which member gives way in
    // other pools is tst_TetheringAddresses' table; this is the same choice on real sockets.
    void unpairedConnectionsHaveBudgets_data() {
        QTest::addColumn<int>("perAddress");
        QTest::addColumn<int>("inAll");
        QTest::addColumn<QStringList>("earlier"); // each connects and stays, unpaired
        QTest::addColumn<QString>("newcomerFrom");
        QTest::addColumn<QString>("reason");      // what the first of the earlier ones is told
        QTest::newRow("per address") << 3 << 100 << QStringList{u"127.0.0.2"_s, u"127.0.0.2"_s, u"127.0.0.2"_s}
                                     << u"127.0.0.2"_s << u"too many unpaired connections from this address (3)"_s;
        // Each address holds one of its 16 places, so the limit of three in all is what the fourth
        // connection exceeds.
        QTest::newRow("in all") << 16 << 3 << QStringList{u"127.0.0.2"_s, u"127.0.0.3"_s, u"127.0.0.4"_s}
                                << u"127.0.0.5"_s << u"too many unpaired connections (3)"_s;
        // The reason leaves out the number, so the row still holds when the default changes.
        QTest::newRow("defaults, per address")
            << TTetheringBudgets().UnpairedConnectionsPerAddress << TTetheringBudgets().UnpairedConnections
            << QStringList(TTetheringBudgets().UnpairedConnectionsPerAddress, u"127.0.0.2"_s) << u"127.0.0.2"_s
            << u"too many unpaired connections from this address"_s;
    }

    void unpairedConnectionsHaveBudgets() {
        QFETCH(int, perAddress);
        QFETCH(int, inAll);
        QFETCH(QStringList, earlier);
        QFETCH(QString, newcomerFrom);
        QFETCH(QString, reason);
        // The fixture's desktop gets the budgets, and its companion pairs again with the restarted one.
        fCompanion.reset();
        // The manager belongs to the desktop's thread, so its settings are changed there. The
        // companion is gone by now and is built anew at the end.
        fDesktop->OnUiThread([&] {
            TTetheringBudgets budgets;
            budgets.UnpairedConnectionsPerAddress = perAddress;
            budgets.UnpairedConnections = inAll;
            fDesktop->Manager->SetBudgets(budgets);
        });
        // Holds the sockets open, since a closed one would give its place in the pool back before
        // the newcomer arrives.
        std::vector<std::unique_ptr<QTcpSocket>> peers;
        const auto connectFrom = [&](const QString& Address) {
            peers.push_back(std::make_unique<QTcpSocket>());
            // The port is read at each call, after the budgets were set, and each peer has its own
            // identifier because one already connected is refused.
            return FirstAnswer(*peers.back(), QHostAddress(Address), fDesktop->TcpPort(),
                               QUuid::createUuid().toString(QUuid::WithoutBraces));
        };
        // Waiting for the desktop's Hello each time means a peer is admitted before the next one
        // connects. That fixes the order and makes the first the one idle longest.
        for (const QString& address : earlier)
            QCOMPARE(connectFrom(address).value(u"t"_s).toInteger(), qint64(mtHello));
        QCOMPARE(connectFrom(newcomerFrom).value(u"t"_s).toInteger(), qint64(mtHello));
        // The first gets its Goodbye and its connection ends; the others stay.
        QTcpSocket& first = *peers.front();
        // Kept outside the polling lambda together with farewell, so that a Goodbye split over two
        // polls is still put together.
        TFrameDecoder decoder;
        QString farewell;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     first.waitForReadyRead(10);
                                     decoder.Append(first.readAll());
                                     QCborMap message;
                                     QString error;
                                     while (farewell.isEmpty() && decoder.Next(message, error) == TFrameDecoder::frMessage) {
                                         if (message.value(u"t"_s).toInteger() == mtGoodbye)
                                             farewell = message.value(u"reason"_s).toString();
                                     }
                                     return !farewell.isEmpty();
                                 }()),
                                 3 * TestTimeouts().DeadPeerMs);
        QVERIFY2(farewell.contains(reason), qPrintable(farewell));
        QTRY_COMPARE(first.state(), QAbstractSocket::UnconnectedState);
        // Starts after the evicted peer and includes the newcomer, which is last in the list:
        // exactly one connection gave way.
        for (std::size_t i = 1; i < peers.size(); ++i)
            QCOMPARE(peers[i]->state(), QAbstractSocket::ConnectedState);
        QVERIFY(LogContains(u"closing the unpaired connection idle longest"_s));
        // Paired connections are not unpaired ones: a companion still pairs, connects and sends, past a
        // full pool, without waiting for anyone to leave.
        fCompanion = std::make_unique<TActiveSide>();
        // The companion is itself unpaired until this succeeds and may push out one of the peers,
        // so their states are not compared after this point.
        QVERIFY(fCompanion->PairWith(*fDesktop).Succeeded);
        QVERIFY(fCompanion->Profile->Connect(fCompanion->DesktopProfile(*fDesktop)));
        CheckUntouched();
    }

    // Over real sockets: of many connections from one address that ask a desktop with a password for
    // a challenge at once, only a few get one and the rest are told to try later; the paired
    // companion keeps drawing meanwhile.
    void openChallengesAreLimitedOnTheWire() {
        // Set after init paired the companion without a password. The check at the end shows that
        // the existing pairing survives the change.
        fDesktop->OnUiThread([&] { fDesktop->Manager->SetPassword(QStringLiteral("pw")); });
        // Three times the limit, so a third of the connections should get a challenge and two
        // thirds a refusal.
        constexpr int count = 3 * TGuessBudget::MaxOpenChallenges;
        std::vector<std::unique_ptr<QTcpSocket>> raws;
        for (int i = 0; i < count; ++i) {
            auto raw = std::make_unique<QTcpSocket>();
            raw->connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
            QVERIFY(raw->waitForConnected(3000));
            const QString manager = QUuid::createUuid().toString(QUuid::WithoutBraces);
            // Unlike the fixture's Hello, this one carries the pairing version and a nonce, as
            // pairing by password needs them. Each connection claims a manager of its own, because
            // a repeated identifier would be refused for that instead.
            raw->write(EncodeFrame(Message(mtHello, {{"v", TetheringProtocol::Version},
                                                     {"mgr", manager},
                                                     {"text", QStringLiteral("Raw")},
                                                     {"pv", TetheringProtocol::PairingVersion},
                                                     {"hn", QByteArray(NonceSize, 'h')}})) +
                       PairRequest());
            // All sockets stay open until the answers are counted, so that the challenges are open
            // at the same time and none is freed by a peer that left.
            raws.push_back(std::move(raw));
        }
        int challenged = 0;
        int refused = 0;
        for (const auto& raw : raws) {
            // One decoder per socket, as each connection is a separate stream of frames.
            TFrameDecoder decoder;
            qint64 answer = 0;
            QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                         raw->waitForReadyRead(10);
                                         decoder.Append(raw->readAll());
                                         QCborMap message;
                                         QString error;
                                         // Skips the desktop's Hello and whatever else comes
                                         // before, and stops at the first message that settles the
                                         // request.
                                         while (answer == 0 && decoder.Next(message, error) == TFrameDecoder::frMessage) {
                                             const qint64 type = message.value(QLatin1StringView("t")).toInteger();
                                             // None of these peers ever answers a challenge, so a
                                             // PairResult here can only be a refusal.
                                             if (type == mtPakeChallenge || type == mtPairResult)
                                                 answer = type;
                                         }
                                         return answer != 0;
                                     }()),
                                     10000);
            (answer == mtPakeChallenge ? challenged : refused) += 1;
        }
        // Exact, not an upper bound: too few challenges would mean that honest peers are turned
        // away below the limit.
        QCOMPARE(challenged, TGuessBudget::MaxOpenChallenges);
        QCOMPARE(refused, count - TGuessBudget::MaxOpenChallenges);
        CheckUntouched();
    }

    // A well-formed peer on its own connection: pairs, connects, sends, and unpairs only itself.
    void unpairSpeaksOnlyForItsConnection() {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
        QVERIFY(raw.waitForConnected(3000));
        // Four messages in one write. The desktop handles them in order, so each finds the state
        // that the one before it left.
        raw.write(Hello(fRawManager) + PairRequest() + Connect(fRawProfile) + Resource(fRawProfile));
        QTRY_COMPARE(fDesktop->ReceivedCount(), std::size_t(1));
        // The companion's profile and the raw peer's.
        QCOMPARE(fDesktop->Manager->RemoteProfiles().Count(), 2);
        raw.write(EncodeFrame(MakeMessage(mtUnpair)));
        QTRY_COMPARE(fDesktop->UnPairCount(), std::size_t(1));
        {
            std::lock_guard lock(fDesktop->Mutex);
            // The Unpair message carries no identity, so the manager reported has to come from the
            // connection's Hello.
            QCOMPARE(fDesktop->UnPairs[0].ManagerIdentifier, fRawManager);
        }
        QCOMPARE(fDesktop->Manager->RemoteProfiles().Count(), 1);
        // Unpaired, its resources are refused and its connection ends.
        raw.write(Resource(fRawProfile));
        // The resource comes after the Unpair on the same connection, so it counts as one from an
        // unpaired peer and ends the connection.
        QTRY_COMPARE(raw.state(), QAbstractSocket::UnconnectedState);
        QCOMPARE(fDesktop->ReceivedCount(), std::size_t(1));
        // Losing the connection after an Unpair must not report the same manager a second time.
        QCOMPARE(fDesktop->UnPairCount(), std::size_t(1));
        TMemoryStream stream(std::vector<std::uint8_t>(28, 1));
        QVERIFY(fCompanion->Profile->SendStream(fCompanion->DesktopProfile(*fDesktop), QStringLiteral("SceneUpdate"),
                                                stream));
    }

    // Numbered resources: one whose number was handed over already in the sender's session is
    // acknowledged and not handed over again; anything else is handed over.
    void repeatedResourcesAreHandledOnce_data() {
        QTest::addColumn<TNumbers>("numbers");
        QTest::addColumn<int>("handled");
        using N = TNumbers;
        QTest::newRow("same number twice") << N{{7, 1}, {7, 1}} << 1;
        // Shows that remembering just the highest number would not do: 1 arrives after 2 and still
        // has to be handed over.
        QTest::newRow("a lower number, not handed over yet") << N{{7, 2}, {7, 1}} << 2;
        QTest::newRow("higher numbers") << N{{7, 1}, {7, 2}, {7, 3}} << 3;
        // Of 1, 3, 2, 3 the first three are new and the last is a repeat, so three are handled.
        QTest::newRow("a gap, the skipped number, a repeat") << N{{7, 1}, {7, 3}, {7, 2}, {7, 3}} << 3;
        // Sequence numbers count within a session, so 5 in session 8 is not a repeat of 5 in
        // session 7.
        QTest::newRow("another session, same number") << N{{7, 5}, {8, 5}} << 2;
        QTest::newRow("no numbers") << N{{-1, -1}, {-1, -1}} << 2;
    }
    void repeatedResourcesAreHandledOnce() {
        QFETCH(TNumbers, numbers);
        QFETCH(int, handled);
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
        QVERIFY(raw.waitForConnected(3000));
        QByteArray bytes = Hello(fRawManager) + PairRequest() + Connect(fRawProfile);
        // Requests run from 10 upwards and differ even for repeats, so a repeat can be recognised
        // by its session and sequence alone, and each copy has an acknowledgement of its own.
        for (qsizetype i = 0; i < numbers.size(); ++i)
            bytes += NumberedResource(10 + i, numbers[i].first, numbers[i].second);
        raw.write(bytes);
        // Every one is acknowledged as delivered, repeats included.
        TAckReader acks;
        // The comma expression reads from the socket on every poll and then compares, so the count
        // can grow while the macro waits.
        QTRY_VERIFY_WITH_TIMEOUT((acks.Read(raw), acks.Acknowledged.size() == numbers.size()), 10000);
        // No waiting is needed: an acknowledgement follows the handling, so with all of them in,
        // the count is final.
        QCOMPARE(fDesktop->ReceivedCount(), std::size_t(handled));
        // The raw peer leaves; its pairing goes with its connection.
        raw.disconnectFromHost();
        CheckUntouched();
    }

    // A repeat that comes while its first copy is still with the handler waits for that copy's outcome:
    // no acknowledgement before the handler has returned, and one hand-over.
    void repeatWaitsForItsFirstCopy() {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
        QVERIFY(raw.waitForConnected(3000));
        // Must be on before the resources are written, or the first copy could pass through the
        // handler before the test can hold it.
        fDesktop->BlockHandler = true;
        raw.write(Hello(fRawManager) + PairRequest() + Connect(fRawProfile) + NumberedResource(10, 9, 1) +
                  NumberedResource(11, 9, 1));
        // Pushes the bytes out now, because waiting on the semaphore below does not run the event
        // loop that would otherwise send them.
        QVERIFY(raw.waitForBytesWritten(3000));
        // From here the first copy is known to be inside the handler, which stays there until
        // HandlerRelease is signalled.
        QVERIFY(fDesktop->HandlerEntered.try_acquire_for(std::chrono::seconds(5)));
        TAckReader acks;
        // Twenty polls of up to 10 ms each give a wrong early acknowledgement about 200 ms to show
        // itself.
        for (int i = 0; i < 20; ++i)
            acks.Read(raw);
        QVERIFY2(acks.Acknowledged.isEmpty(), "a repeat was acknowledged before its first copy was handled");
        // Cleared before the release: the handler is let go once, and the resource that
        // CheckUntouched sends later would otherwise block with nobody to free it.
        fDesktop->BlockHandler = false;
        fDesktop->HandlerRelease.release();
        // Both requests are acknowledged, although just one of them reached the handler.
        QTRY_VERIFY_WITH_TIMEOUT((acks.Read(raw), acks.Acknowledged.size() == 2), 5000);
        QCOMPARE(fDesktop->ReceivedCount(), std::size_t(1));
        raw.disconnectFromHost();
        CheckUntouched();
    }

    // A peer that pairs and then falls silent is dropped after the dead-peer time, and is no unpair.
    void silentPeerIsDropped() {
        QTcpSocket raw;
        raw.connectToHost(QHostAddress::LocalHost, fDesktop->TcpPort());
        QVERIFY(raw.waitForConnected(3000));
        raw.write(Hello(fRawManager) + PairRequest());
        // Waiting for the second profile proves that the peer was paired, so what follows is the
        // loss of a paired peer and not of an unpaired one.
        QTRY_COMPARE(fDesktop->Manager->RemoteProfiles().Count(), 2);
        // The raw socket never sends a keep-alive, so the desktop hears nothing after the
        // PairRequest and should close after about 5 seconds; the test allows 15.
        QTRY_COMPARE_WITH_TIMEOUT(raw.state(), QAbstractSocket::UnconnectedState, 3 * TestTimeouts().DeadPeerMs);
        QVERIFY(LogContains(QStringLiteral("no data from the peer")));
        CheckUntouched();
    }

    // ---------------------------------------------------------------- discovery port

    void badProbesGetNoAnswer_data() {
        QTest::addColumn<QByteArray>("datagram");
        // The valid probe from which several rows are made by one change each. Its identifier is
        // 1, and the hand-built maps below use 1 as well.
        const QByteArray good = EncodeProbe(TProbe{1, {}, {}});
        QByteArray wrongMagic = good;
        wrongMagic[0] = 'X';
        QCborMap replyMap{{QStringLiteral("t"), 2}, {QStringLiteral("v"), 1}, {QStringLiteral("probe"), 1}};
        // Complete but for its version, and padded by 300 bytes so that it is not turned away for
        // being too short.
        QCborMap v2{{QStringLiteral("t"), 1}, {QStringLiteral("v"), 2}, {QStringLiteral("probe"), 1},
                    {QStringLiteral("groups"), QCborArray{}}, {QStringLiteral("texts"), QCborArray{}},
                    {QStringLiteral("pad"), QByteArray(300, 0)}};
        // Starts from the padded map and puts the version back to 1, which leaves the type of
        // groups as the single thing wrong.
        QCborMap groupsNotArray = v2;
        groupsNotArray.insert(QStringLiteral("v"), 1);
        groupsNotArray.insert(QStringLiteral("groups"), QStringLiteral("Zelvane"));
        // Takes the datagram by value and lengthens the copy, here with zeros after the CBOR and
        // not inside it.
        auto padded = [](QByteArray Datagram) {
            Datagram.append(QByteArray(300, '\0'));
            return Datagram;
        };
        QTest::newRow("too short") << good.left(100);
        QTest::newRow("too long") << good + QByteArray(1000, '\0');
        QTest::newRow("trailing bytes") << good + QByteArray(4, '\0');
        QTest::newRow("wrong magic") << wrongMagic;
        QTest::newRow("a reply") << padded(QByteArray("ZLVD") + QCborValue(replyMap).toCbor());
        QTest::newRow("version 2") << QByteArray("ZLVD") + QCborValue(v2).toCbor();
        QTest::newRow("groups not an array") << QByteArray("ZLVD") + QCborValue(groupsNotArray).toCbor();
        QTest::newRow("not CBOR") << QByteArray("ZLVD") + QByteArray(300, '\xff');
    }

    void badProbesGetNoAnswer() {
        QFETCH(QByteArray, datagram);
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
        // The fixture asks for port 0, so the real port is known only from the running desktop.
        const quint16 port = fDesktop->DiscoveryPort();
        // Silence is hard to test for directly. The good probe sent after this one gives a
        // definite moment: if its answer comes first, the bad datagram got none.
        udp.writeDatagram(datagram, QHostAddress::LocalHost, port);
        // A good probe after the bad one: loopback keeps the order, so the first answer must be its.
        udp.writeDatagram(EncodeProbe(TProbe{4242, {}, {}}), QHostAddress::LocalHost, port);
        QTRY_VERIFY(udp.hasPendingDatagrams());
        const std::optional<TProbeReply> reply = DecodeReply(udp.receiveDatagram().data());
        QVERIFY(reply.has_value());
        // An answer to a bad datagram could carry identifier 1 but not 4242, so the two cannot be
        // confused.
        QCOMPARE(reply->ProbeIdentifier, quint64(4242));
    }

    // A flood of probes from one address gets a few answers, none larger than its probe.
    void probeFloodIsThrottled() {
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress::LocalHost, 0));
        const QByteArray probe = EncodeProbe(TProbe{7, {}, {}});
        // Sent in a tight loop, 200 probes arrive far faster than the desktop's rate of answers,
        // so most of them must go unanswered.
        for (int i = 0; i < 200; ++i)
            udp.writeDatagram(probe, QHostAddress::LocalHost, fDesktop->DiscoveryPort());
        QTRY_VERIFY(udp.hasPendingDatagrams());
        // An observation window: the answers that will come have come by now.
        QTest::qWait(300);
        int answers = 0;
        while (udp.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = udp.receiveDatagram();
            // Answers no longer than the probe mean that the desktop never sends more bytes to an
            // address than came from it.
            QVERIFY(datagram.data().size() <= probe.size());
            ++answers;
        }
        // At most 8 a second from one source; the flood may straddle two one-second windows.
        QVERIFY2(answers >= 1 && answers <= 16, qPrintable(QString::number(answers)));
        CheckUntouched();
        // Another source is still answered at once.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0) ||
                other.bind(QHostAddress::LocalHost, 0));
        if (other.localAddress() == QHostAddress(QStringLiteral("127.0.0.2"))) {
            other.writeDatagram(probe, QHostAddress::LocalHost, fDesktop->DiscoveryPort());
            // Answered right after the flood, which shows that the limit is kept per source
            // address and not for the port as a whole.
            QTRY_VERIFY(other.hasPendingDatagrams());
        }
    }
};

// Supplies a main with an event loop but no GUI, which the sockets and the QTRY macros need. The
// class is declared in a source file, so the moc output has to be included after it.
QTEST_GUILESS_MAIN(TestTetheringEngine)
#include "tst_TetheringEngine.moc"
