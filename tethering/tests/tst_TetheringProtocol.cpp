// The wire format as values: frames cut into messages however the bytes arrive, malformed frames
// refused, discovery datagrams within their size limits, and the pairing arithmetic.
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringPairing.h"
#include "tethering/TetheringResend.h"
#include "tethering/TetheringState.h"

#include <QCborArray>
#include <QCborStreamWriter>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QtEndian>

#include <limits>

using namespace Qt::StringLiterals;

using namespace TetheringProtocol;

namespace {

// N sets both the number and the size of the message: 0 gives an empty `bin`, 1 gives 28 bytes and
// 7 gives 196. Frames built from different N therefore differ in length as well as in content.
QCborMap Sample(int N) {
    QCborMap map = MakeMessage(mtResource);
    map.insert(QStringLiteral("req"), N);
    map.insert(QStringLiteral("hint"), QStringLiteral("SceneUpdate"));
    map.insert(QStringLiteral("bin"), QByteArray(28 * N, static_cast<char>(N)));
    return map;
}

// Frames a payload written by hand, which EncodeFrame would not produce. The big-endian length
// counts the payload alone, without the four header bytes.
QByteArray RawFrame(const QByteArray& Payload) {
    QByteArray frame(FrameHeaderSize, Qt::Uninitialized);
    qToBigEndian(static_cast<quint32>(Payload.size()), frame.data());
    return frame + Payload;
}

// N is padded to eight digits, so Profile(1) starts with 00000001 and identifiers for different N
// have the same length. ManagerIdentifier is left unset here, and replyFitsTheProbe checks what it
// holds after a reply was decoded.
TTetheringProfileInfo Profile(int N) {
    TTetheringProfileInfo info;
    info.ProfileIdentifier = QStringLiteral("%1-0000-0000-0000-000000000000").arg(N, 8, 10, QLatin1Char('0'));
    info.ProfileText = QStringLiteral("TetheringAppProfile");
    info.ProfileGroup = QStringLiteral("Zelvane");
    return info;
}

} // namespace

// A slot with a partner ending in _data runs once for each row that partner adds. The class has no
// fields: each slot builds the objects it tests, so the slots do not depend on their order.
class TestTetheringProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesSurviveAnySplit_data() {
        QTest::addColumn<int>("pieceSize");
        // Sizes 1 and 3 cut inside the four-byte header, 4 ends exactly on it, and 5 takes one
        // byte of payload along. The last size is far larger than the whole stream, so all three
        // frames arrive at once.
        for (int size : {1, 3, 4, 5, 29, 1000, 1 << 20})
            QTest::addRow("pieces of %d", size) << size;
    }

    // Three frames in one byte stream, fed in pieces: the same three messages come out, in order.
    void framesSurviveAnySplit() {
        QFETCH(int, pieceSize);
        const QByteArray stream = EncodeFrame(Sample(0)) + EncodeFrame(Sample(1)) + EncodeFrame(Sample(7));
        TFrameDecoder decoder;
        QList<QCborMap> out;
        for (qsizetype at = 0; at < stream.size(); at += pieceSize) {
            decoder.Append(stream.mid(at, pieceSize));
            QCborMap message;
            QString error;
            TFrameDecoder::TResult result;
            // One piece can complete several frames, so the decoder is drained until it has no
            // more to give. The result that ends the loop must be a request for more bytes; an
            // error would end it too, and the check after the loop catches that.
            while ((result = decoder.Next(message, error)) == TFrameDecoder::frMessage)
                out.append(message);
            QCOMPARE(result, TFrameDecoder::frNeedMore);
        }
        QCOMPARE(out.size(), 3);
        QCOMPARE(out[0], Sample(0));
        QCOMPARE(out[1], Sample(1));
        QCOMPARE(out[2], Sample(7));
        // Nothing may be left over after the last frame. A remainder here would mean that a
        // frame's length was taken too short.
        QCOMPARE(decoder.Buffered(), 0);
    }

    void frameHasABigEndianLength() {
        const QByteArray frame = EncodeFrame(MakeMessage(mtPing));
        // {"t": 14} is a1 61 74 0e: four bytes of payload.
        QCOMPARE(frame, QByteArray::fromHex("00000004a161740e"));
    }

    void malformedFramesAreRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        // Each .bin file in this directory becomes a row named after it. The file holds the bytes
        // as they would arrive, header included, so a new case needs a new file and no code.
        const QDir dir(QFINDTESTDATA("testdata/malformed"));
        const QStringList files = dir.entryList({QStringLiteral("*.bin")}, QDir::Files);
        // Without this check, a missing or empty directory would leave the test with no rows and
        // nothing tested.
        QVERIFY(!files.isEmpty());
        for (const QString& name : files) {
            QFile file(dir.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QTest::newRow(qPrintable(name)) << file.readAll();
        }
    }

    // Each malformed frame ends in an error with a reason, and the decoder stays failed afterwards.
    void malformedFramesAreRefused() {
        QFETCH(QByteArray, bytes);
        TFrameDecoder decoder;
        decoder.Append(bytes);
        QCborMap message;
        QString error;
        QCOMPARE(decoder.Next(message, error), TFrameDecoder::frError);
        QVERIFY(!error.isEmpty());
        // The ping is a good frame, so the second error can come only from the decoder remembering
        // the first one. Whoever uses the decoder cannot carry on with the same stream after a
        // failure.
        decoder.Append(EncodeFrame(MakeMessage(mtPing)));
        QCOMPARE(decoder.Next(message, error), TFrameDecoder::frError);
    }

    // Every message decodes from the map its struct encodes, or names its type and first bad key.
    void messagesDecodeOrNameTheirFault_data() {
        QTest::addColumn<QCborMap>("map");
        QTest::addColumn<QString>("error");
        // Starts from MakeMessage, which sets the type key, and adds the listed keys unchecked.
        // That is how a row can hold wrong types or leave out keys that the message structs would
        // always write.
        auto map = [](TMessageType Type, std::initializer_list<std::pair<const char*, QCborValue>> Keys) {
            QCborMap m = MakeMessage(Type);
            for (const auto& [key, value] : Keys)
                m.insert(QLatin1StringView(key), value);
            return m;
        };
        const QByteArray nonce(NonceSize, 'n');
        // An empty error column means that the map must decode. Any other text must match the
        // decoder's message in full, so rewording a message there means changing it here.
        QTest::newRow("hello") << map(mtHello, {{"v", 1}, {"mgr", u"m"_s}, {"text", u"t"_s}}) << QString();
        QTest::newRow("unknown keys are ignored")
            << map(mtPing, {{"later", QCborArray{1, 2}}}) << QString();
        QTest::newRow("pair result without its optional keys")
            << map(mtPairResult, {{"ok", false}, {"reason", u"no"_s}}) << QString();
        QTest::newRow("pair result with its refusal code")
            << map(mtPairResult, {{"ok", false}, {"reason", u"try again later"_s}, {"code", qint64(prTryLater)}})
            << QString();
        // The code may be absent, as the row without optional keys shows, but when it is present
        // its type is still checked.
        QTest::newRow("refusal code not a number")
            << map(mtPairResult, {{"ok", false}, {"reason", u"no"_s}, {"code", u"3"_s}})
            << u"PairResult: key 'code': unsigned integer expected"_s;
        QTest::newRow("string resource, unnumbered")
            << map(mtResource, {{"req", 1}, {"from", u"a"_s}, {"to", u"b"_s}, {"hint", u"h"_s}, {"str", u"x"_s}})
            << QString();
        // Both keys are wrong here: `req` is negative and `from` is a number. The expected text
        // names `req`, so the order in which the decoder checks its keys is part of what is
        // tested.
        QTest::newRow("first bad key named")
            << map(mtConnectProfile, {{"req", -1}, {"from", 5}}) << u"ConnectProfile: key 'req': unsigned integer expected"_s;
        QTest::newRow("missing key") << map(mtResourceAck, {{"req", 3}}) << u"ResourceAck: key 'ok': bool expected"_s;
        // The nonce is cut to 31 bytes, which must stay below NonceSize for this row to mean
        // anything.
        QTest::newRow("nonce of the wrong length")
            << map(mtPairRequest, {{"nonce", nonce.left(31)}, {"profiles", QCborArray{}}})
            << u"PairRequest: key 'nonce': wrong length"_s;
        // The record has four keys and lacks one. The error names the list it sits in and not the
        // key missing inside the record.
        QTest::newRow("profile record without its type")
            << map(mtProfilesList, {{"profiles", QCborArray{QCborMap{{u"id"_s, u"p"_s}, {u"text"_s, u""_s},
                                                                     {u"group"_s, u""_s}, {u"ver"_s, 1}}}}})
            << u"ProfilesList: key 'profiles': malformed profile record"_s;
        // No single key is at fault here, so the message states the rule for the pair instead of
        // naming a key.
        QTest::newRow("both str and bin")
            << map(mtResource, {{"req", 1}, {"from", u"a"_s}, {"to", u"b"_s}, {"hint", u"h"_s}, {"str", u"x"_s},
                                {"bin", QByteArray("x")}})
            << u"Resource: needs exactly one of str and bin"_s;
        // `seq` and `ses` are optional together, as the unnumbered resource above shows. Once
        // `seq` is there, `ses` is required and is reported like any other missing key.
        QTest::newRow("seq without ses")
            << map(mtResource, {{"req", 1}, {"from", u"a"_s}, {"to", u"b"_s}, {"hint", u"h"_s}, {"bin", QByteArray()},
                                {"seq", 4}})
            << u"Resource: key 'ses': unsigned integer expected"_s;
        // The cast makes a type that the decoder does not know. If 22 is ever given to a real
        // message, this row needs another unused number.
        QTest::newRow("unknown type") << MakeMessage(static_cast<TMessageType>(22)) << u"unknown message type 22"_s;
    }

    void messagesDecodeOrNameTheirFault() {
        QFETCH(QCborMap, map);
        QFETCH(QString, error);
        const TDecoded decoded = DecodeMessage(map);
        QCOMPARE(decoded.Error, error);
        // A decode gives either a message or an error text, and this check rules out both at once
        // and neither.
        QCOMPARE(decoded.Message.has_value(), error.isEmpty());
        if (!decoded.Message)
            return;
        // What decodes encodes to a frame that decodes to the same message again.
        TFrameDecoder frames;
        frames.Append(EncodeFrame(*decoded.Message));
        QCborMap again;
        QString frameError;
        QCOMPARE(frames.Next(again, frameError), TFrameDecoder::frMessage);
        const TDecoded second = DecodeMessage(again);
        QVERIFY(second.Message.has_value());
        // The comparison is between two encodings of decoded messages. Comparing with the first
        // map would not do, since a row may hold keys that the decoder ignores.
        QCOMPARE(EncodeFrame(*second.Message), EncodeFrame(*decoded.Message));
    }

    // Identifiers and request numbers are unsigned 64-bit: the top of the range comes back exact, in
    // a frame and in a probe's reply.
    void unsignedNumbersTakeTheWholeRange_data() {
        QTest::addColumn<quint64>("number");
        // 2^63 is the first value that does not fit a signed 64-bit integer, and the last row,
        // 2^63 - 1, is the largest that does. Together they test both sides of the point where a
        // signed detour would turn numbers negative.
        QTest::newRow("2^63") << (quint64(1) << 63);
        QTest::newRow("2^64 - 1") << std::numeric_limits<quint64>::max();
        QTest::newRow("2^63 - 1") << quint64(std::numeric_limits<qint64>::max());
    }

    void unsignedNumbersTakeTheWholeRange() {
        QFETCH(quint64, number);
        // Written the way any CBOR library writes an unsigned integer, which QCborValue cannot hold.
        QByteArray payload;
        {
            // The writer stays in its own block so that it is gone before the payload is read. The
            // keys must be written in the order t, req, ok, because EncodePayload is later
            // expected to give back the very same bytes. The 3 counts pairs, not items.
            QCborStreamWriter writer(&payload);
            writer.startMap(3);
            writer.append(QLatin1StringView("t"));
            writer.append(quint64(mtResourceAck));
            writer.append(QLatin1StringView("req"));
            writer.append(number);
            writer.append(QLatin1StringView("ok"));
            writer.append(true);
            writer.endMap();
        }
        TFrameDecoder frames;
        frames.Append(RawFrame(payload));
        QCborMap map;
        QString error;
        QCOMPARE(frames.Next(map, error), TFrameDecoder::frMessage);
        const TDecoded decoded = DecodeMessage(map);
        QVERIFY2(decoded.Message.has_value(), qPrintable(decoded.Error));
        // std::get throws if the decoded message is of another type, so this line checks the type
        // along with the number.
        QCOMPARE(std::get<TResourceAck>(*decoded.Message).Request, number);
        QCOMPARE(EncodePayload(*decoded.Message), payload);

        const std::optional<TProbe> probe = DecodeProbe(EncodeProbe(TProbe{number, {}, {}}));
        QVERIFY(probe.has_value());
        QCOMPARE(probe->ProbeIdentifier, number);
        TProbeReply reply;
        reply.ProbeIdentifier = number;
        reply.ManagerIdentifier = u"m"_s;
        reply.Port = 1;
        // The size limit is the largest a probe may have, which leaves ample room: the reply lists
        // no profiles and no name.
        const std::optional<TProbeReply> decodedReply = DecodeReply(EncodeReply(reply, MaxProbeSize));
        QVERIFY(decodedReply.has_value());
        QCOMPARE(decodedReply->ProbeIdentifier, number);
    }

    // A probe may leave out its filters: absent is empty, which matches every profile.
    void probeWithoutFiltersIsAnswered() {
        QByteArray map;
        QCborStreamWriter writer(&map);
        // The map is written by hand because the case needs a probe whose filter keys are missing
        // altogether. The 4 must match the number of pairs appended below, or the CBOR would be
        // malformed.
        writer.startMap(4);
        writer.append(QLatin1StringView("t"));
        writer.append(quint64(dtProbe));
        writer.append(QLatin1StringView("v"));
        writer.append(quint64(Version));
        writer.append(QLatin1StringView("probe"));
        writer.append(quint64(77));
        writer.append(QLatin1StringView("pad"));
        writer.append(QByteArray(300, '\0'));
        writer.endMap();
        // A datagram is the four bytes ZLVD followed directly by the map. Unlike a frame, it has
        // no length in front.
        const std::optional<TProbe> probe = DecodeProbe(QByteArray("ZLVD") + map);
        QVERIFY(probe.has_value());
        QCOMPARE(probe->ProbeIdentifier, quint64(77));
        QVERIFY(probe->Groups.isEmpty());
        QVERIFY(probe->Texts.isEmpty());
    }

    // ---------------------------------------------------------------- discovery datagrams

    void probeRoundTripAndSize_data() {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("fits");
        QTest::newRow("no filter") << QStringList{} << QStringList{} << true;
        QTest::newRow("group and text") << QStringList{QStringLiteral("Zelvane")}
                                        << QStringList{QStringLiteral("TetheringAppProfile")} << true;
        // Forty groups of forty characters come to 1600 characters, more than a probe may carry.
        // Filters are not shortened to fit, and the whole encoding fails.
        QTest::newRow("long filters") << QStringList(40, QString(40, u'g')) << QStringList{} << false;
    }

    void probeRoundTripAndSize() {
        QFETCH(QStringList, groups);
        QFETCH(QStringList, texts);
        QFETCH(bool, fits);
        const QByteArray datagram = EncodeProbe(TProbe{123456789, groups, texts});
        // EncodeProbe reports filters that are too long with an empty array, so a caller has to
        // test for that before sending.
        if (!fits) {
            QVERIFY(datagram.isEmpty());
            return;
        }
        // This holds for the row without filters too, so a small probe is brought up to the
        // minimum. The lower bound matters because the probe's size limits the reply.
        QVERIFY(datagram.size() >= MinProbeSize);
        QVERIFY(datagram.size() <= MaxProbeSize);
        const std::optional<TProbe> probe = DecodeProbe(datagram);
        QVERIFY(probe.has_value());
        QCOMPARE(probe->ProbeIdentifier, quint64(123456789));
        QCOMPARE(probe->Groups, groups);
        QCOMPARE(probe->Texts, texts);
    }

    // A reply never outgrows the probe that asked: profiles that do not fit are left out.
    void replyFitsTheProbe() {
        TProbeReply reply;
        reply.ProbeIdentifier = 9;
        reply.ManagerIdentifier = QStringLiteral("11111111-2222-3333-4444-555555555555");
        reply.ManagerText = QStringLiteral("TetheringManager");
        reply.Port = 40000;
        // Each profile brings 36 + 19 + 7 = 62 characters of text, so twenty of them make 1240
        // before any keys are counted. The test needs a MinProbeSize that holds some of them but
        // not all, and the two checks on the list size below depend on that.
        for (int i = 0; i < 20; ++i)
            reply.Profiles.append(Profile(i));
        const QByteArray datagram = EncodeReply(reply, MinProbeSize);
        QVERIFY(!datagram.isEmpty());
        QVERIFY(datagram.size() <= MinProbeSize);
        const std::optional<TProbeReply> decoded = DecodeReply(datagram);
        QVERIFY(decoded.has_value());
        QVERIFY(!decoded->Profiles.isEmpty());
        QVERIFY(decoded->Profiles.size() < reply.Profiles.size());
        // Profiles are kept from the front of the list, so the first one given is still the first
        // one received.
        QCOMPARE(decoded->Profiles[0].ProfileIdentifier, reply.Profiles[0].ProfileIdentifier);
        // Profile() set no manager. After the round trip each profile carries the identifier of
        // the manager that sent the reply, which spares the receiver from looking it up.
        QCOMPARE(decoded->Profiles[0].ManagerIdentifier, reply.ManagerIdentifier);
        QCOMPARE(decoded->Port, quint16(40000));
        // A reply is never taken for a probe, nor a probe for a reply.
        QVERIFY(!DecodeProbe(datagram).has_value());
        QVERIFY(!DecodeReply(EncodeProbe(TProbe{1, {}, {}})).has_value());
    }

    // The desktop's name rides along when there is room: cut to 64 characters, and left out before the
    // last profile would have to go.
    void replyCarriesTheNameWhenThereIsRoom_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("probeSize");
        QTest::addColumn<QString>("expected");
        // The casts to int are needed because Qt Test compares the type of each value with that of
        // its column at run time and rejects a mismatch.
        QTest::newRow("a name") << u"Meeting room"_s << int(PaddedProbeSize) << u"Meeting room"_s;
        QTest::newRow("none") << QString() << int(PaddedProbeSize) << QString();
        QTest::newRow("cut to 64") << QString(100, u'n') << int(PaddedProbeSize) << QString(64, u'n');
        // The emoji takes two UTF-16 units, which stand at positions 64 and 65. Cutting at 64
        // would keep half of the pair, so the cut moves back and 63 characters remain.
        QTest::newRow("no surrogate half at the cut") << QString(63, u'n') + u"\U0001F600"_s << int(PaddedProbeSize)
                                                      << QString(63, u'n');
        // The name has 64 characters but 128 bytes in UTF-8, too many beside a profile in the
        // smallest probe. It is then left out whole and not cut down further.
        QTest::newRow("no room beside a profile") << QString(64, u'\u00e9') << int(MinProbeSize) << QString();
    }

    void replyCarriesTheNameWhenThereIsRoom() {
        QFETCH(QString, name);
        QFETCH(int, probeSize);
        QFETCH(QString, expected);
        TProbeReply reply;
        reply.ProbeIdentifier = 9;
        reply.ManagerIdentifier = QStringLiteral("11111111-2222-3333-4444-555555555555");
        reply.ManagerText = QStringLiteral("TetheringManager");
        reply.Port = 40000;
        reply.Profiles = {Profile(1)};
        reply.Name = name;
        const std::optional<TProbeReply> decoded = DecodeReply(EncodeReply(reply, probeSize));
        QVERIFY(decoded.has_value());
        QCOMPARE(decoded->Name, expected);
        // The profile must survive in each row, including the one where the name had to go.
        QCOMPARE(decoded->Profiles.size(), 1);
    }

    // ---------------------------------------------------------------- pairing

    // CPace: both ends come to the same keys only with the same password, the same two identifiers
    // in the same roles and the same nonces; each proof differs from the other and from the frame
    // keys. A share that is no element, or the identity, is refused.
    void pakeAgreesOnlyOnTheSameInputs_data() {
        QTest::addColumn<QString>("activePassword");
        QTest::addColumn<QString>("activeId");
        QTest::addColumn<QByteArray>("activeNonce");
        QTest::addColumn<bool>("agree");
        const QByteArray nonce(32, 'a');
        // The columns vary the active side alone. The passive side stays fixed at "pw",
        // "active-id" and a nonce of 'a' bytes, so this is the one row where both ends start
        // alike.
        QTest::newRow("same inputs") << u"pw"_s << u"active-id"_s << nonce << true;
        QTest::newRow("another password") << u"pW"_s << u"active-id"_s << nonce << false;
        QTest::newRow("another identifier") << u"pw"_s << u"other-id"_s << nonce << false;
        QTest::newRow("another nonce") << u"pw"_s << u"active-id"_s << QByteArray(32, 'b') << false;
        // Here Start must also accept a password of 300 characters. The keys still differ, because
        // the passive side keeps "pw".
        QTest::newRow("long password") << QString(300, u'p') << u"active-id"_s << nonce << false;
    }

    void pakeAgreesOnlyOnTheSameInputs() {
        QFETCH(QString, activePassword);
        QFETCH(QString, activeId);
        QFETCH(QByteArray, activeNonce);
        QFETCH(bool, agree);
        const QByteArray passiveNonce(32, 'p');
        TetheringPairing::TPakeParty passive;
        TetheringPairing::TPakeParty active;
        QVERIFY(passive.Start(u"pw"_s, u"active-id"_s, u"passive-id"_s, QByteArray(32, 'a'), passiveNonce));
        QVERIFY(active.Start(activePassword, activeId, u"passive-id"_s, activeNonce, passiveNonce));
        // The shares differ even when the inputs are the same, since each party draws its own
        // random scalar.
        QVERIFY(passive.Share() != active.Share());
        TetheringPairing::TPairingKeys passiveKeys;
        TetheringPairing::TPairingKeys activeKeys;
        // Kept in a variable before passive.Finish runs, so that the test does not depend on a
        // party still offering its share after it has finished.
        const QByteArray passiveShare = passive.Share();
        // Finish succeeds on both sides even when the passwords differ, because each share is a
        // valid element in itself. A mismatch shows up only when the proofs are compared, so the
        // success of Finish must not be read as agreement.
        QVERIFY(passive.Finish(active.Share(), true, passiveKeys));
        QVERIFY(active.Finish(passiveShare, false, activeKeys));
        // Each end derives both proofs, its own and the one it expects from the other, which is
        // why the same field can be compared across the two sets of keys.
        QCOMPARE(TetheringPairing::SameProof(passiveKeys.PassiveProof, activeKeys.PassiveProof), agree);
        QCOMPARE(TetheringPairing::SameProof(passiveKeys.ActiveProof, activeKeys.ActiveProof), agree);
        QCOMPARE(passiveKeys.PassiveFrames == activeKeys.PassiveFrames, agree);
        QVERIFY(passiveKeys.PassiveProof != passiveKeys.ActiveProof);
        QVERIFY(passiveKeys.PassiveFrames != passiveKeys.ActiveFrames);
        QVERIFY(passiveKeys.PassiveProof != passiveKeys.PassiveFrames);
    }

    void pakeRefusesBadShares_data() {
        QTest::addColumn<QByteArray>("share");
        // In ristretto255 the identity is encoded as 32 zero bytes. Accepting it would make the
        // shared point the same for any scalar, and the password would no longer matter.
        QTest::newRow("identity") << QByteArray(32, '\0');
        // These bytes are not the canonical encoding of any element, so they fail to decode before
        // any multiplication takes place.
        QTest::newRow("no element") << QByteArray(32, '\xff');
        QTest::newRow("short") << QByteArray(31, '\x01');
    }

    void pakeRefusesBadShares() {
        QFETCH(QByteArray, share);
        TetheringPairing::TPakeParty party;
        QVERIFY(party.Start(u"pw"_s, u"a"_s, u"p"_s, QByteArray(32, 'a'), QByteArray(32, 'p')));
        TetheringPairing::TPairingKeys keys;
        QVERIFY(!party.Finish(share, true, keys));
        // A refused share must leave the output untouched. Keys that were half filled in could be
        // used by a caller that overlooked the result.
        QVERIFY(keys.PassiveProof.isEmpty());
    }

    // A sender's proof holds for the receiver's nonce and the two identifiers it names, and for no other.
    void senderProofNamesItsConnection() {
        // A default-constructed sender key comes with a fresh random key pair, which is why a
        // second one further down serves as the wrong key.
        const TetheringPairing::TSenderKey key;
        const QByteArray nonce(32, 'n');
        const QByteArray proof = key.Prove(TetheringPairing::TSenderKey::Statement(nonce, u"c"_s, u"d"_s));
        using TetheringPairing::TSenderKey;
        QVERIFY(TSenderKey::Check(key.Public(), proof, TSenderKey::Statement(nonce, u"c"_s, u"d"_s)));
        // This check and the two after it each change one thing, first the nonce, then the first
        // identifier, then the key, so a failure points to the part that was not covered by the
        // signature.
        QVERIFY(!TSenderKey::Check(key.Public(), proof, TSenderKey::Statement(QByteArray(32, 'm'), u"c"_s, u"d"_s)));
        QVERIFY(!TSenderKey::Check(key.Public(), proof, TSenderKey::Statement(nonce, u"x"_s, u"d"_s)));
        QVERIFY(!TSenderKey::Check(TSenderKey().Public(), proof, TSenderKey::Statement(nonce, u"c"_s, u"d"_s)));
        QVERIFY(TetheringPairing::RandomNonce() != TetheringPairing::RandomNonce());
    }

    // A sender's numbers: resources 1 to 4 went to manager "m", and the answers to 3 ("A") and 4 ("B")
    // were lost. Each send is a text, or "other:" and a text for another manager.
    void sendNumbers_data() {
        QTest::addColumn<bool>("forget");
        QTest::addColumn<int>("keepMs");
        QTest::addColumn<QStringList>("sends");
        QTest::addColumn<QList<quint64>>("numbers");
        // A is the oldest unanswered send and gets its number 3 back, then B gets 4. C matches
        // nothing, so it takes the next fresh number after the four already given, 5.
        QTest::newRow("sent again in order") << false << 60000 << QStringList{u"A"_s, u"B"_s, u"C"_s}
                                             << QList<quint64>{3, 4, 5};
        // B is compared with the oldest unanswered send, which is A, and does not match. The
        // sender has moved on, so both old numbers are given up, and B and A get 5 and 6.
        QTest::newRow("out of order: moved on") << false << 60000 << QStringList{u"B"_s, u"A"_s}
                                                << QList<quint64>{5, 6};
        // The first A takes 3 back, which leaves B with 4 as the oldest. The second A does not
        // match it, so 4 is given up as well, and the B that follows gets 6 instead of 4.
        QTest::newRow("another one after the first") << false << 60000 << QStringList{u"A"_s, u"A"_s, u"B"_s}
                                                     << QList<quint64>{3, 5, 6};
        // Fresh numbers come from one counter shared by the managers, so the other manager's send
        // gets 5. The unanswered sends are kept per manager, so "m" still gets 3 and 4 back
        // afterwards.
        QTest::newRow("another manager in between") << false << 60000 << QStringList{u"other:A"_s, u"A"_s, u"B"_s}
                                                    << QList<quint64>{5, 3, 4};
        // Forgetting the manager drops its unanswered sends but does not turn back the counter, so
        // the next numbers are 5 and 6 and none is given out twice.
        QTest::newRow("after an unpair") << true << 60000 << QStringList{u"A"_s, u"B"_s} << QList<quint64>{5, 6};
        QTest::newRow("after the keep time") << false << 0 << QStringList{u"A"_s, u"B"_s} << QList<quint64>{5, 6};
    }
    void sendNumbers() {
        QFETCH(bool, forget);
        QFETCH(int, keepMs);
        QFETCH(QStringList, sends);
        QFETCH(QList<quint64>, numbers);
        const QString manager = QStringLiteral("m");
        // The sends in this test differ only in their value, so that alone decides whether one is
        // recognised as a repeat.
        auto send = [](const QString& Text) {
            return TSendSequencer::TSend{QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("hint"),
                                         QCborValue(Text.toUtf8())};
        };
        TSendSequencer sequencer(42);
        // This uses up the numbers 1 to 4, so A has 3 and B has 4, as the Unanswered calls below
        // state.
        for (const char* text : {"W", "X", "A", "B"})
            sequencer.Number(manager, send(QString::fromLatin1(text)));
        // Lost in any order; they come back oldest first.
        sequencer.Unanswered(manager, 4, send(QStringLiteral("B")), keepMs);
        sequencer.Unanswered(manager, 3, send(QStringLiteral("A")), keepMs);
        if (forget)
            sequencer.Forget(manager);
        // With a keep time of zero, the wait makes sure that the clock has moved past the limit
        // before the next send is numbered.
        if (keepMs == 0)
            QTest::qWait(2);
        QList<quint64> got;
        for (const QString& entry : std::as_const(sends)) {
            const bool other = entry.startsWith(QStringLiteral("other:"));
            got.append(sequencer.Number(other ? QStringLiteral("n") : manager,
                                        send(other ? entry.mid(6) : entry)));
        }
        QCOMPARE(got, numbers);
        // The session stays what the constructor was given. A receiver needs it beside the number,
        // since another session may count from 1 again.
        QCOMPARE(sequencer.Session(), quint64(42));
    }

    // Any field differing makes another resource; past the bound the oldest unanswered go.
    void unansweredSendsAreBounded_data() {
        QTest::addColumn<QString>("field");
        QTest::newRow("from") << u"from"_s;
        QTest::newRow("to") << u"to"_s;
        QTest::newRow("hint") << u"hint"_s;
        QTest::newRow("value") << u"value"_s;
        QTest::newRow("text, not bytes") << u"type"_s;
    }
    void unansweredSendsAreBounded() {
        QFETCH(QString, field);
        TSendSequencer sequencer(1);
        const TSendSequencer::TSend base{QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("hint"),
                                         QCborValue(QByteArray("x"))};
        // The same send is recorded under ten numbers more than the bound, so 1 to 10 are dropped
        // and 11 is the oldest left. That is the number the next identical send gets back.
        for (quint64 i = 1; i <= TSendSequencer::MaxUnanswered + 10; ++i)
            sequencer.Unanswered(QStringLiteral("m"), i, base, 60000);
        QCOMPARE(sequencer.UnansweredCount(QStringLiteral("m")), TSendSequencer::MaxUnanswered);
        QCOMPARE(sequencer.Number(QStringLiteral("m"), base), quint64(11));
        // One field is changed per row. In the last row the value is the text "x" instead of the
        // bytes "x", which must count as different although the characters are the same.
        TSendSequencer::TSend other = base;
        if (field == u"from"_s)
            other.From = QStringLiteral("x");
        else if (field == u"to"_s)
            other.To = QStringLiteral("x");
        else if (field == u"hint"_s)
            other.Hint = QStringLiteral("x");
        else if (field == u"value"_s)
            other.Value = QCborValue(QByteArray("y"));
        else
            other.Value = QCborValue(QStringLiteral("x"));
        // The changed send does not match number 12, the oldest one left, so the rest of the list
        // is given up and its count falls to 0. It gets 1 because the numbers above were passed in
        // by hand and the sequencer's own counter has not been used yet.
        QCOMPARE(sequencer.Number(QStringLiteral("m"), other), quint64(1));
        QCOMPARE(sequencer.UnansweredCount(QStringLiteral("m")), 0);
    }

    // Made-up large numbers push the small ones out of what the receiver remembers: a repeat of one is
    // then handed over again rather than hidden.
    void madeUpNumbersHideNothing() {
        TRepeatFilter filter;
        const auto number = [](quint64 Sequence) { return TRepeatFilter::TNumber{u"m"_s, 7, Sequence}; };
        // A number is new on its first check and handled once Finished was told of its success.
        // The checks here go through both states before anything is pushed out.
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvNew);
        QVERIFY(filter.Finished(number(1), true).empty());
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvHandled);
        // MaxNumbers entries from 2^62 upwards are all larger than 1, so they fill what is
        // remembered and number 1 falls out. The last check must then say new: handing a resource
        // over twice is preferred to dropping one that may not have arrived.
        for (quint64 i = 0; i < TRepeatFilter::MaxNumbers; ++i) {
            QCOMPARE(filter.Check(number((quint64(1) << 62) + i), {}), TRepeatFilter::rvNew);
            filter.Finished(number((quint64(1) << 62) + i), true);
        }
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvNew);
    }

    // What remembering costs has a budget in bytes across all senders: identities made up by the
    // thousand, each with a long name, push out the least recently heard, never the one being checked.
    void repeatMemoryHasABudget() {
        TRepeatFilter filter;
        // The budget is 65,536 bytes. The names below have 1000 characters each, which is 2000
        // bytes in UTF-16, so 200 of them would need 400,000 bytes for the names alone.
        const qint64 budget = 64 * 1024;
        filter.SetMemoryBudget(budget);
        const auto number = [](const QString& Manager, quint64 Sequence) {
            return TRepeatFilter::TNumber{Manager, 7, Sequence};
        };
        const QString honest = u"honest"_s;
        QCOMPARE(filter.Check(number(honest, 1), {}), TRepeatFilter::rvNew);
        filter.Finished(number(honest, 1), true);
        for (int i = 0; i < 200; ++i) {
            const QString madeUp = QString::number(i).leftJustified(1000, u'x');
            QCOMPARE(filter.Check(number(madeUp, 1), {}), TRepeatFilter::rvNew);
            filter.Finished(number(madeUp, 1), true);
            QVERIFY2(filter.MemoryBytes() <= budget, qPrintable(QString::number(filter.MemoryBytes())));
            // Ten made-up names take about 20,000 bytes, well under the budget, so the honest
            // sender is heard again before it becomes the least recent. With a much longer gap, or
            // a much smaller budget, it would be pushed out and this check would fail.
            if (i % 10 == 0) {
                // Heard from now and then, the honest sender stays remembered.
                QCOMPARE(filter.Check(number(honest, 1), {}), TRepeatFilter::rvHandled);
            }
        }
        // Fewer senders than were added shows that the budget was kept by forgetting some of them.
        QVERIFY(filter.ManagerCount() < 200);
        // One sender alone over the budget is still checked, and then forgotten for the next.
        filter.SetMemoryBudget(1);
        QCOMPARE(filter.Check(number(honest, 2), {}), TRepeatFilter::rvNew);
        filter.Finished(number(honest, 2), true);
        // The honest sender is over the budget of one byte by itself, yet it stays, because the
        // sender being checked is spared. The made-up ones are gone.
        QCOMPARE(filter.ManagerCount(), 1);
        QCOMPARE(filter.Check(number(u"other"_s, 1), {}), TRepeatFilter::rvNew);
        // The count is still 1, but the one remembered is now the other sender. The honest one
        // could go because its resource was finished.
        QCOMPARE(filter.ManagerCount(), 1);
    }

    // A sender with a resource being handed over is not forgotten to make room, or that resource's
    // resend would count as new; a sender that was one connection alone goes when told.
    void repeatMemoryKeepsWhatIsInFlight() {
        TRepeatFilter filter;
        filter.SetMemoryBudget(1);
        // The number stays unfinished until Finished is called below, so the resource counts as
        // being handed over in the meantime.
        const TRepeatFilter::TNumber stroke{u"companion"_s, 7, 1};
        QCOMPARE(filter.Check(stroke, {}), TRepeatFilter::rvNew);
        QCOMPARE(filter.Check({u"connection 9"_s, 3, 1}, {}), TRepeatFilter::rvNew);
        // Both senders are over the budget of one byte. The first is kept because its resource is
        // in flight and the second because it is the one being checked, so the budget gives way
        // here.
        QCOMPARE(filter.ManagerCount(), 2);
        filter.Finished(stroke, true);
        QCOMPARE(filter.Check(stroke, {}), TRepeatFilter::rvHandled);
        // Forget removes the sender at once, although its number 1 was never reported as finished.
        filter.Forget(u"connection 9"_s);
        QCOMPARE(filter.ManagerCount(), 1);
        QVERIFY(filter.MemoryBytes() > 0);
        filter.Forget(u"companion"_s);
        // The memory count must come back to exactly zero. Any remainder would add up over many
        // senders and eat into the budget.
        QCOMPARE(filter.MemoryBytes(), 0);
    }

    // The payload reader counts items and nesting as it goes and stops at the first one past either.
    void payloadItemsAndDepthHaveBudgets_data() {
        QTest::addColumn<int>("items"); // in the array under the ignored key
        QTest::addColumn<int>("depth"); // arrays nested under the ignored key
        QTest::addColumn<QString>("error");
        // The map, its type key and value and the ignored key are four items; the map is depth 1.
        QTest::newRow("items at the budget") << 100 - 5 << 0 << QString();
        // The array itself is the fifth item after the four listed above. With 95 zeros the total
        // is exactly 100, and the 96 here make 101.
        QTest::newRow("one item over") << 100 - 4 << 0 << u"more CBOR items than the budget allows"_s;
        QTest::newRow("a million items") << 1000000 << 0 << u"more CBOR items than the budget allows"_s;
        // The map is level 1 and the four arrays are levels 2 to 5, which leaves level 6 for the
        // zero inside them. A fifth array in the next row would push that zero to level 7, hence
        // the error at a limit of 6.
        QTest::newRow("depth at the budget") << 0 << 4 << QString();
        QTest::newRow("one level deeper") << 0 << 5 << u"CBOR nested deeper than 6"_s;
    }
    void payloadItemsAndDepthHaveBudgets() {
        QFETCH(int, items);
        QFETCH(int, depth);
        QFETCH(QString, error);
        QByteArray payload;
        {
            // The payload is written with the stream writer in a block of its own, so the writer
            // is gone before the bytes are read. The map has two pairs: the type and the ignored
            // key that carries the load.
            QCborStreamWriter writer(&payload);
            writer.startMap(2);
            writer.append("t"_L1);
            writer.append(quint64(mtPing));
            writer.append("pad"_L1);
            // A row uses either depth or items. When depth is set, each array holds one element,
            // the next array or the innermost zero, so nesting grows while the item count stays
            // small.
            if (depth > 0) {
                for (int i = 0; i < depth; ++i)
                    writer.startArray(1);
                writer.append(0);
                for (int i = 0; i < depth; ++i)
                    writer.endArray();
            } else {
                writer.startArray(quint64(items));
                for (int i = 0; i < items; ++i)
                    writer.append(0);
                writer.endArray();
            }
            writer.endMap();
        }
        QCborMap message;
        QString got;
        // The last two arguments are the budgets: 100 items and 6 levels.
        const bool ok = DecodePayload(payload, message, got, 100, 6);
        QCOMPARE(ok, error.isEmpty());
        // The text is matched by its beginning, so the reader may add details after it. For rows
        // that succeed the expected text is empty and this holds for any message; there the check
        // on `ok` does the work.
        QVERIFY2(got.startsWith(error), qPrintable(got));
        // The frame decoder takes the same budgets.
        TFrameDecoder decoder;
        // The limits are set before any bytes are appended, with the same values as in the direct
        // call, so both ways of reading must give the same verdict on the same payload.
        decoder.SetItemLimits(100, 6);
        QByteArray frame(FrameHeaderSize, Qt::Uninitialized);
        qToBigEndian(quint32(payload.size()), frame.data());
        decoder.Append(frame + payload);
        QCOMPARE(decoder.Next(message, got), error.isEmpty() ? TFrameDecoder::frMessage : TFrameDecoder::frError);
    }

    // Listed profiles merge in one pass: a profile listed again moves to the end, the last of two
    // listings in one list counts, other managers' profiles stay where they were.
    void remoteProfilesMerge_data() {
        QTest::addColumn<QStringList>("listed"); // "manager/profile"
        QTest::addColumn<QStringList>("incoming");
        QTest::addColumn<QStringList>("merged");
        QTest::newRow("new ones at the end") << QStringList{u"a/1"_s} << QStringList{u"b/1"_s, u"b/2"_s}
                                             << QStringList{u"a/1"_s, u"b/1"_s, u"b/2"_s};
        // b/1 is already listed in the middle. Its new listing replaces the old entry and goes to
        // the end, while a/1 and a/2 keep their order.
        QTest::newRow("listed again moves") << QStringList{u"a/1"_s, u"b/1"_s, u"a/2"_s} << QStringList{u"b/1"_s}
                                            << QStringList{u"a/1"_s, u"a/2"_s, u"b/1"_s};
        // Of the two listings of b/1 the later one counts, so b/2 ends up in front of it.
        QTest::newRow("twice in one list") << QStringList{u"a/1"_s} << QStringList{u"b/1"_s, u"b/2"_s, u"b/1"_s}
                                           << QStringList{u"a/1"_s, u"b/2"_s, u"b/1"_s};
        // A profile is identified by its manager and its own identifier together, so a/1 and b/1
        // are two entries.
        QTest::newRow("same profile, other manager") << QStringList{u"a/1"_s} << QStringList{u"b/1"_s}
                                                     << QStringList{u"a/1"_s, u"b/1"_s};
    }
    void remoteProfilesMerge() {
        QFETCH(QStringList, listed);
        QFETCH(QStringList, incoming);
        QFETCH(QStringList, merged);
        const auto profiles = [](const QStringList& Names) {
            QList<TTetheringProfileInfo> list;
            for (const QString& name : Names) {
                TTetheringProfileInfo info;
                // The part before the slash is the manager and the part after it is the profile,
                // so "b/1" is profile 1 of manager b.
                info.ManagerIdentifier = name.section(u'/', 0, 0);
                info.ProfileIdentifier = name.section(u'/', 1, 1);
                info.ProfileText = name; // tells two listings of one profile apart
                list.append(info);
            }
            return list;
        };
        TTetheringState state;
        // The first list goes through the same merging into an empty state. It should therefore
        // hold no profile twice, or the starting order would not be the one written in the row.
        state.AppendRemoteProfiles(profiles(listed));
        state.AppendRemoteProfiles(profiles(incoming));
        QStringList got;
        for (const TTetheringProfileInfo& info : state.RemoteProfiles())
            got.append(info.ManagerIdentifier + u'/' + info.ProfileIdentifier);
        QCOMPARE(got, merged);
    }
};

// This file has its own main and builds into its own executable, separate from the pairing vector
// test. No GUI application is created.
QTEST_GUILESS_MAIN(TestTetheringProtocol)
#include "tst_TetheringProtocol.moc"
