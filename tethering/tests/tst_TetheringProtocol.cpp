// The wire format as values: frames cut into messages however the bytes arrive, malformed frames
// refused, discovery datagrams within their size limits, and the pairing arithmetic.
#include "tethering/TetheringPairing.h"
#include "tethering/TetheringProtocol.h"
#include "tethering/TetheringResend.h"

#include <QCborArray>
#include <QDir>
#include <QFile>
#include <QTest>

using namespace Qt::StringLiterals;

using namespace TetheringProtocol;

namespace {

QCborMap Sample(int N) {
    QCborMap map = MakeMessage(mtResource);
    map.insert(QStringLiteral("req"), N);
    map.insert(QStringLiteral("hint"), QStringLiteral("SceneUpdate"));
    map.insert(QStringLiteral("bin"), QByteArray(28 * N, static_cast<char>(N)));
    return map;
}

TTetheringProfileInfo Profile(int N) {
    TTetheringProfileInfo info;
    info.ProfileIdentifier = QStringLiteral("%1-0000-0000-0000-000000000000").arg(N, 8, 10, QLatin1Char('0'));
    info.ProfileText = QStringLiteral("TetheringAppProfile");
    info.ProfileGroup = QStringLiteral("Zelvane");
    return info;
}

} // namespace

class TestTetheringProtocol : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesSurviveAnySplit_data() {
        QTest::addColumn<int>("pieceSize");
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
            while ((result = decoder.Next(message, error)) == TFrameDecoder::frMessage)
                out.append(message);
            QCOMPARE(result, TFrameDecoder::frNeedMore);
        }
        QCOMPARE(out.size(), 3);
        QCOMPARE(out[0], Sample(0));
        QCOMPARE(out[1], Sample(1));
        QCOMPARE(out[2], Sample(7));
        QCOMPARE(decoder.Buffered(), 0);
    }

    void frameHasABigEndianLength() {
        const QByteArray frame = EncodeFrame(MakeMessage(mtPing));
        // {"t": 14} is a1 61 74 0e: four bytes of payload.
        QCOMPARE(frame, QByteArray::fromHex("00000004a161740e"));
    }

    void malformedFramesAreRefused_data() {
        QTest::addColumn<QByteArray>("bytes");
        const QDir dir(QFINDTESTDATA("testdata/malformed"));
        const QStringList files = dir.entryList({QStringLiteral("*.bin")}, QDir::Files);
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
        decoder.Append(EncodeFrame(MakeMessage(mtPing)));
        QCOMPARE(decoder.Next(message, error), TFrameDecoder::frError);
    }

    void readerNamesTheFirstBadKey() {
        QCborMap map = MakeMessage(mtConnectProfile);
        map.insert(QStringLiteral("req"), -1);
        map.insert(QStringLiteral("from"), 5);
        TMessageReader reader(map);
        reader.Unsigned("req");
        reader.Text("from");
        reader.Bool("back");
        QVERIFY(!reader.Ok());
        QCOMPARE(reader.Error(), QStringLiteral("key 'req': unsigned integer expected"));
    }

    // ---------------------------------------------------------------- discovery datagrams

    void probeRoundTripAndSize_data() {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("fits");
        QTest::newRow("no filter") << QStringList{} << QStringList{} << true;
        QTest::newRow("group and text") << QStringList{QStringLiteral("Zelvane")}
                                        << QStringList{QStringLiteral("TetheringAppProfile")} << true;
        QTest::newRow("long filters") << QStringList(40, QString(40, u'g')) << QStringList{} << false;
    }

    void probeRoundTripAndSize() {
        QFETCH(QStringList, groups);
        QFETCH(QStringList, texts);
        QFETCH(bool, fits);
        const QByteArray datagram = EncodeProbe(TProbe{123456789, groups, texts});
        if (!fits) {
            QVERIFY(datagram.isEmpty());
            return;
        }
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
        for (int i = 0; i < 20; ++i)
            reply.Profiles.append(Profile(i));
        const QByteArray datagram = EncodeReply(reply, MinProbeSize);
        QVERIFY(!datagram.isEmpty());
        QVERIFY(datagram.size() <= MinProbeSize);
        const std::optional<TProbeReply> decoded = DecodeReply(datagram);
        QVERIFY(decoded.has_value());
        QVERIFY(!decoded->Profiles.isEmpty());
        QVERIFY(decoded->Profiles.size() < reply.Profiles.size());
        QCOMPARE(decoded->Profiles[0].ProfileIdentifier, reply.Profiles[0].ProfileIdentifier);
        QCOMPARE(decoded->Profiles[0].ManagerIdentifier, reply.ManagerIdentifier);
        QCOMPARE(decoded->Port, quint16(40000));
        // A reply is never taken for a probe, nor a probe for a reply.
        QVERIFY(!DecodeProbe(datagram).has_value());
        QVERIFY(!DecodeReply(EncodeProbe(TProbe{1, {}, {}})).has_value());
    }

    // ---------------------------------------------------------------- pairing

    void macBindsEverything() {
        const QByteArray a = QByteArray(32, 'a');
        const QByteArray p = QByteArray(32, 'p');
        const QString active = QStringLiteral("active-id");
        const QString passive = QStringLiteral("passive-id");
        const QByteArray mac = TetheringPairing::Mac(QStringLiteral("pw"), true, a, p, active, passive);
        QCOMPARE(mac.size(), 32);
        QCOMPARE(TetheringPairing::Mac(QStringLiteral("pw"), true, a, p, active, passive), mac);
        QVERIFY(TetheringPairing::Mac(QStringLiteral("pw"), false, a, p, active, passive) != mac);
        QVERIFY(TetheringPairing::Mac(QStringLiteral("pW"), true, a, p, active, passive) != mac);
        QVERIFY(TetheringPairing::Mac(QStringLiteral("pw"), true, p, a, active, passive) != mac);
        QVERIFY(TetheringPairing::Mac(QStringLiteral("pw"), true, a, p, passive, active) != mac);
        QVERIFY(TetheringPairing::ConstantTimeEqual(mac, mac));
        QVERIFY(!TetheringPairing::ConstantTimeEqual(mac, mac.left(31)));
        QVERIFY(TetheringPairing::RandomNonce() != TetheringPairing::RandomNonce());
    }

    void wrongAnswersLockOutTheirAddressOnly() {
        TPairRateLimiter limiter(200, 400);
        const QString bad = QStringLiteral("10.0.0.1");
        const QString other = QStringLiteral("10.0.0.2");
        QVERIFY(limiter.Allowed(bad));
        limiter.Failed(bad);
        QVERIFY(!limiter.Allowed(bad));
        QVERIFY(limiter.Allowed(other));
        QTRY_VERIFY_WITH_TIMEOUT(limiter.Allowed(bad), 2000);
        limiter.Succeeded(bad);
        QVERIFY(limiter.Allowed(bad));
    }

    // A sender's numbers: resources 1 to 4 went to manager "m", and the answers to 3 ("A") and 4 ("B")
    // were lost. Each send is a text, or "other:" and a text for another manager.
    void sendNumbers_data() {
        QTest::addColumn<bool>("forget");
        QTest::addColumn<int>("keepMs");
        QTest::addColumn<QStringList>("sends");
        QTest::addColumn<QList<quint64>>("numbers");
        QTest::newRow("sent again in order") << false << 60000 << QStringList{u"A"_s, u"B"_s, u"C"_s}
                                             << QList<quint64>{3, 4, 5};
        QTest::newRow("out of order: moved on") << false << 60000 << QStringList{u"B"_s, u"A"_s}
                                                << QList<quint64>{5, 6};
        QTest::newRow("another one after the first") << false << 60000 << QStringList{u"A"_s, u"A"_s, u"B"_s}
                                                     << QList<quint64>{3, 5, 6};
        QTest::newRow("another manager in between") << false << 60000 << QStringList{u"other:A"_s, u"A"_s, u"B"_s}
                                                    << QList<quint64>{5, 3, 4};
        QTest::newRow("after an unpair") << true << 60000 << QStringList{u"A"_s, u"B"_s} << QList<quint64>{5, 6};
        QTest::newRow("after the keep time") << false << 0 << QStringList{u"A"_s, u"B"_s} << QList<quint64>{5, 6};
    }
    void sendNumbers() {
        QFETCH(bool, forget);
        QFETCH(int, keepMs);
        QFETCH(QStringList, sends);
        QFETCH(QList<quint64>, numbers);
        const QString manager = QStringLiteral("m");
        auto send = [](const QString& Text) {
            return TSendSequencer::TSend{QStringLiteral("from"), QStringLiteral("to"), QStringLiteral("hint"),
                                         QCborValue(Text.toUtf8())};
        };
        TSendSequencer sequencer(42);
        for (const char* text : {"W", "X", "A", "B"})
            sequencer.Number(manager, send(QString::fromLatin1(text)));
        // Lost in any order; they come back oldest first.
        sequencer.Unanswered(manager, 4, send(QStringLiteral("B")), keepMs);
        sequencer.Unanswered(manager, 3, send(QStringLiteral("A")), keepMs);
        if (forget)
            sequencer.Forget(manager);
        if (keepMs == 0)
            QTest::qWait(2);
        QList<quint64> got;
        for (const QString& entry : std::as_const(sends)) {
            const bool other = entry.startsWith(QStringLiteral("other:"));
            got.append(sequencer.Number(other ? QStringLiteral("n") : manager,
                                        send(other ? entry.mid(6) : entry)));
        }
        QCOMPARE(got, numbers);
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
        for (quint64 i = 1; i <= TSendSequencer::MaxUnanswered + 10; ++i)
            sequencer.Unanswered(QStringLiteral("m"), i, base, 60000);
        QCOMPARE(sequencer.UnansweredCount(QStringLiteral("m")), TSendSequencer::MaxUnanswered);
        QCOMPARE(sequencer.Number(QStringLiteral("m"), base), quint64(11));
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
        QCOMPARE(sequencer.Number(QStringLiteral("m"), other), quint64(1));
        QCOMPARE(sequencer.UnansweredCount(QStringLiteral("m")), 0);
    }

    // Made-up large numbers push the small ones out of what the receiver remembers: a repeat of one is
    // then handed over again rather than hidden.
    void madeUpNumbersHideNothing() {
        TRepeatFilter filter;
        const auto number = [](quint64 Sequence) { return TRepeatFilter::TNumber{u"m"_s, 7, Sequence}; };
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvNew);
        QVERIFY(filter.Finished(number(1), true).empty());
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvHandled);
        for (quint64 i = 0; i < TRepeatFilter::MaxNumbers; ++i) {
            QCOMPARE(filter.Check(number((quint64(1) << 62) + i), {}), TRepeatFilter::rvNew);
            filter.Finished(number((quint64(1) << 62) + i), true);
        }
        QCOMPARE(filter.Check(number(1), {}), TRepeatFilter::rvNew);
    }
};

QTEST_GUILESS_MAIN(TestTetheringProtocol)
#include "tst_TetheringProtocol.moc"
