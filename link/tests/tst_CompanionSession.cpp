// A companion session against a real desktop side over loopback, with a proxy between them that cuts
// the connection at a chosen message: what was not acknowledged goes again after Reopen and the
// desktop handles every message once, in the order sent; pairing and profile failures come back as
// their own errors; Unpair reaches the desktop and leaves nothing queued.
#include "link/CompanionSession.h"
#include "tethering/tests/TetheringTestUtil.h"

#include <QTest>

#include <functional>
#include <utility>
#include <vector>

using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(TetheringProtocol::TMessageType)
Q_DECLARE_METATYPE(TSessionError)

namespace {

// Messages each resend test sends; its rows cut at one of them.
constexpr int MessageCount = 40;

// A drawing program opens again when the connection goes; the proxy cuts once, so a few attempts are
// plenty even when a slow machine also loses a connection to the dead-peer time now and then.
constexpr int MaxReopens = 10;

TCompanionSettings LoopbackSettings(std::size_t InFlight = 32, const QString& Group = AppProtocol::Group) {
    TCompanionSettings settings;
    settings.ListenAddress = QHostAddress::LocalHost;
    settings.Timeouts = TestTimeouts();
    settings.InFlight = InFlight;
    settings.Group = Group;
    return settings;
}

// The desktop as a companion that was told its address finds it: at Port, which is the proxy's when
// one stands between them.
TTetheringManagerInfo DesktopAt(TDesktopSide& Desktop, quint16 Port) {
    return {Desktop.Manager->Identifier(), u"TetheringManager"_s, QHostAddress(QHostAddress::LocalHost), Port};
}

// Opens again while the connection is lost, at most MaxReopens times in all; Reopens counts them.
TSessionResult Recover(TCompanionSession& Session, TSessionResult Result, int& Reopens) {
    while (Result.Error == TSessionError::seLost && Reopens < MaxReopens) {
        ++Reopens;
        Result = Session.Reopen();
    }
    return Result;
}

// Flush, opening again whenever the connection goes before everything is acknowledged.
TSessionResult FlushRecovering(TCompanionSession& Session, int& Reopens) {
    TSessionResult result = Session.Flush();
    while (result.Error == TSessionError::seLost && Reopens < MaxReopens) {
        result = Recover(Session, result, Reopens);
        if (result.Ok())
            result = Session.Flush();
    }
    return result;
}

struct TMessage {
    QString Hint;
    QByteArray Bytes;
};

// What the desktop's handler was given, in the order it was given.
std::vector<TMessage> ReceivedBy(TDesktopSide& Desktop) {
    std::lock_guard lock(Desktop.Mutex);
    std::vector<TMessage> messages;
    for (const TReceived& r : Desktop.Received)
        messages.push_back({r.Hint, r.Bytes});
    return messages;
}

// The position of each received message among the sent ones, or -1 for one that was never sent:
// byte for byte, so that a resend with other bytes shows.
QList<int> PositionsInSent(const std::vector<TMessage>& Received, const std::vector<TMessage>& Sent) {
    QList<int> positions;
    for (const TMessage& message : Received) {
        const auto it = std::find_if(Sent.begin(), Sent.end(), [&](const TMessage& S) {
            return S.Hint == message.Hint && S.Bytes == message.Bytes;
        });
        positions.append(it == Sent.end() ? -1 : int(it - Sent.begin()));
    }
    return positions;
}

QList<int> ZeroTo(int Count) {
    QList<int> all;
    for (int i = 0; i < Count; ++i)
        all.append(i);
    return all;
}

} // namespace

class TestCompanionSession : public QObject {
    Q_OBJECT

private:
    // Rows that cut the connection at one of MessageCount resources the companion sends, or at one of
    // the desktop's acknowledgements of them, with up to inFlight of them waiting for theirs.
    static void AddCutRows() {
        QTest::addColumn<TetheringProtocol::TMessageType>("cutAt");
        QTest::addColumn<int>("skip");
        QTest::addColumn<int>("inFlight");
        const auto resource = TetheringProtocol::mtResource;
        const auto ack = TetheringProtocol::mtResourceAck;
        QTest::newRow("1st resource lost, 1 in flight") << resource << 0 << 1;
        QTest::newRow("17th resource lost, 1 in flight") << resource << 16 << 1;
        QTest::newRow("17th resource lost, 8 in flight") << resource << 16 << 8;
        QTest::newRow("last resource lost, 8 in flight") << resource << MessageCount - 1 << 8;
        QTest::newRow("17th resource lost, 32 in flight") << resource << 16 << 32;
        QTest::newRow("1st acknowledgement lost, 8 in flight") << ack << 0 << 8;
        QTest::newRow("17th acknowledgement lost, 1 in flight") << ack << 16 << 1;
        QTest::newRow("17th acknowledgement lost, 8 in flight") << ack << 16 << 8;
        QTest::newRow("17th acknowledgement lost, 32 in flight") << ack << 16 << 32;
        QTest::newRow("last acknowledgement lost, 8 in flight") << ack << MessageCount - 1 << 8;
    }

private Q_SLOTS:
    // Scene actions with the connection cut at one resource or one acknowledgement: each
    // reaches the desktop's handler once, in order, with its own bytes, and reopening does not look
    // like an unpair to the desktop (which would clear its drawing).
    void pipelinedResend_data() { AddCutRows(); }
    void pipelinedResend() {
        QFETCH(TetheringProtocol::TMessageType, cutAt);
        QFETCH(int, skip);
        QFETCH(int, inFlight);
        constexpr int count = MessageCount;
        TDesktopSide desktop;
        desktop.Start();
        TCutProxy proxy(desktop.TcpPort());
        proxy.CutAt(cutAt, cutAt == TetheringProtocol::mtResource, skip);
        TCompanionSession session(LoopbackSettings(std::size_t(inFlight)));
        const TSessionResult opened = session.Open(DesktopAt(desktop, proxy.Port));
        QVERIFY2(opened.Ok(), qPrintable(opened.Detail));

        std::vector<TMessage> sent;
        int reopens = 0;
        for (int i = 1; i <= count; ++i) {
            const TSceneAction action = MakeSceneAction(saStrokeColor, 0xFF000000u | std::uint32_t(i));
            sent.push_back({AppProtocol::SceneUpdateHint, AppProtocol::EncodeSceneAction(action)});
            const TSessionResult result = Recover(session, session.SendAction(action), reopens);
            QVERIFY2(result.Ok(), qPrintable(u"action %1: %2"_s.arg(i).arg(result.Detail)));
        }
        const TSessionResult flushed = FlushRecovering(session, reopens);
        QVERIFY2(flushed.Ok(), qPrintable(flushed.Detail));

        QVERIFY(proxy.HasCut());
        QVERIFY(reopens >= 1);
        QCOMPARE(PositionsInSent(ReceivedBy(desktop), sent), ZeroTo(count));
        QCOMPARE(session.ActionsAcknowledged(), std::uint64_t(count));
        QCOMPARE(session.Waiting(), std::size_t(0));
        QCOMPARE(desktop.UnPairCount(), std::size_t(0));
    }

    // Strokes in progress share the queue with the scene actions: with the connection cut anywhere in
    // a stream of updates, each followed by the stroke's finished action, the desktop handles every
    // message once and in the order sent, so no update of a stroke arrives after its action.
    void progressKeepsItsPlaceAcrossAResend_data() { AddCutRows(); }
    void progressKeepsItsPlaceAcrossAResend() {
        QFETCH(TetheringProtocol::TMessageType, cutAt);
        QFETCH(int, skip);
        QFETCH(int, inFlight);
        // Strokes of three updates and an action each: the rows' cut points fall on either kind.
        constexpr std::uint32_t updates = 3;
        constexpr std::uint32_t strokes = MessageCount / (updates + 1);
        TDesktopSide desktop;
        desktop.Start();
        TCutProxy proxy(desktop.TcpPort());
        proxy.CutAt(cutAt, cutAt == TetheringProtocol::mtResource, skip);
        TCompanionSession session(LoopbackSettings(std::size_t(inFlight)));
        const TSessionResult opened = session.Open(DesktopAt(desktop, proxy.Port));
        QVERIFY2(opened.Ok(), qPrintable(opened.Detail));

        std::vector<TMessage> sent;
        int reopens = 0;
        auto send = [&](const QString& Hint, const QByteArray& Bytes, const std::function<TSessionResult()>& Send) {
            sent.push_back({Hint, Bytes});
            return Recover(session, Send(), reopens);
        };
        for (std::uint32_t stroke = 1; stroke <= strokes; ++stroke) {
            std::vector<TPointF> points;
            for (std::uint32_t i = 0; i < updates; ++i) {
                const TPointF point{float(stroke) / 16, float(i) / 4};
                points.push_back(point);
                const TStrokeProgress progress{stroke, spPoints, i, {point}};
                const TSessionResult result = send(AppProtocol::StrokeProgressHint,
                                                   AppProtocol::EncodeStrokeProgress(progress),
                                                   [&] { return session.SendProgress(progress); });
                QVERIFY2(result.Ok(), qPrintable(result.Detail));
            }
            const TSceneAction action = MakeSceneAction(saFreehand, 0, points);
            const TSessionResult result = send(AppProtocol::SceneUpdateHint, AppProtocol::EncodeSceneAction(action),
                                               [&] { return session.SendAction(action); });
            QVERIFY2(result.Ok(), qPrintable(result.Detail));
        }
        const TSessionResult flushed = FlushRecovering(session, reopens);
        QVERIFY2(flushed.Ok(), qPrintable(flushed.Detail));

        QVERIFY(proxy.HasCut());
        QVERIFY(reopens >= 1);
        // Updates are numbered resources like the actions, so the desktop takes none of them twice.
        QCOMPARE(PositionsInSent(ReceivedBy(desktop), sent), ZeroTo(int(sent.size())));
        QCOMPARE(session.ActionsAcknowledged(), std::uint64_t(strokes));
        QCOMPARE(session.Waiting(), std::size_t(0));
    }

    // Reopening a session whose connection is fine, with sends still waiting for their answer: those
    // the desktop acknowledges meanwhile count as acknowledged and do not go again.
    void reopenWhileOpenSendsNothingTwice() {
        constexpr int count = 20;
        TDesktopSide desktop;
        desktop.Start();
        TCompanionSession session(LoopbackSettings(32));
        QVERIFY(session.Open(DesktopAt(desktop, desktop.TcpPort())).Ok());
        std::vector<TMessage> sent;
        for (int i = 1; i <= count; ++i) {
            const TSceneAction action = MakeSceneAction(saPenWidth, std::uint64_t(i));
            sent.push_back({AppProtocol::SceneUpdateHint, AppProtocol::EncodeSceneAction(action)});
            QVERIFY(session.SendAction(action).Ok());
        }
        const TSessionResult reopened = session.Reopen();
        QVERIFY2(reopened.Ok(), qPrintable(reopened.Detail));
        QCOMPARE(session.Waiting(), std::size_t(0));
        QCOMPARE(session.ActionsAcknowledged(), std::uint64_t(count));
        QVERIFY(session.Flush().Ok());
        QCOMPARE(PositionsInSent(ReceivedBy(desktop), sent), ZeroTo(count));
        QCOMPARE(desktop.UnPairCount(), std::size_t(0));
    }

    // Each way Open can fail says which, and a companion that got it wrong once can go on: every
    // attempt in a row is an Open of the same session, and each gives its error.
    void openFailuresAreTyped_data() {
        QTest::addColumn<QString>("desktopPassword");
        QTest::addColumn<QString>("group");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("desktopGone");
        QTest::addColumn<QStringList>("passwords");
        QTest::addColumn<QList<TSessionError>>("errors");
        const QString secret = u"secret"_s;
        const QString zelvane = AppProtocol::Group;
        using enum TSessionError;
        QTest::newRow("no password") << secret << zelvane << QStringList{} << false
                                     << QStringList{QString()} << QList{sePasswordRequired};
        QTest::newRow("no password, then the right one")
            << secret << zelvane << QStringList{} << false << QStringList{QString(), secret}
            << QList{sePasswordRequired, seNone};
        QTest::newRow("wrong password") << secret << zelvane << QStringList{} << false << QStringList{u"guess"_s}
                                        << QList{seWrongPassword};
        // The desktop holds off pairing after a wrong password, for longer than this test takes.
        QTest::newRow("wrong password, then the right one too soon")
            << secret << zelvane << QStringList{} << false << QStringList{u"guess"_s, secret}
            << QList{seWrongPassword, seRateLimited};
        QTest::newRow("right password") << secret << zelvane << QStringList{} << false << QStringList{secret}
                                        << QList{seNone};
        QTest::newRow("no password needed") << QString() << zelvane << QStringList{} << false
                                            << QStringList{QString()} << QList{seNone};
        QTest::newRow("a group the desktop does not offer")
            << QString() << u"Other"_s << QStringList{} << false << QStringList{QString()} << QList{seNoProfile};
        QTest::newRow("a profile text the desktop does not offer")
            << QString() << zelvane << QStringList{u"Elsewhere"_s} << false << QStringList{QString()}
            << QList{seNoProfile};
        QTest::newRow("the desktop's profile text among those asked for")
            << QString() << zelvane << QStringList{u"Elsewhere"_s, u"TetheringAppProfile"_s} << false
            << QStringList{QString()} << QList{seNone};
        // Nobody listens at the port any more: the connection is refused, which is no pairing error.
        QTest::newRow("the desktop is gone") << QString() << zelvane << QStringList{} << true
                                             << QStringList{QString()} << QList{seRefused};
    }
    void openFailuresAreTyped() {
        QFETCH(QString, desktopPassword);
        QFETCH(QString, group);
        QFETCH(QStringList, texts);
        QFETCH(bool, desktopGone);
        QFETCH(QStringList, passwords);
        QFETCH(QList<TSessionError>, errors);
        TDesktopSide desktop;
        desktop.Start(desktopPassword);
        desktop.OnUiThread([&] {
            TTetheringTimeouts timeouts = TestTimeouts();
            timeouts.PairRetryBaseMs = timeouts.PairRetryMaxMs = 10 * 60 * 1000;
            desktop.Manager->SetTimeouts(timeouts);
            desktop.Manager->WaitForListening();
        });
        const TTetheringManagerInfo address = DesktopAt(desktop, desktop.TcpPort());
        if (desktopGone)
            desktop.Stop();
        TCompanionSession session(LoopbackSettings(32, group));
        for (qsizetype i = 0; i < passwords.size(); ++i) {
            const TSessionResult result = session.Open(address, passwords[i], texts);
            const TSessionError expected = errors[i];
            QVERIFY2(result.Error == expected, qPrintable(u"attempt %1: %2 (%3), expected %4"_s.arg(i)
                                                              .arg(int(result.Error))
                                                              .arg(result.Detail)
                                                              .arg(int(expected))));
            QCOMPARE(session.IsOpen(), result.Ok());
        }
    }

    // A desktop that pairs but refuses the connection (a full room) says why: the Open fails with its
    // words exactly and nothing is connected; the same session opens once the desktop takes it.
    void aConnectionTheDesktopRefusesSaysWhy_data() {
        QTest::addColumn<QStringList>("refusals"); // the desktop's answer to each Open; empty takes it
        QTest::addColumn<QList<TSessionError>>("errors");
        const QString full = u"This desktop is full: 64 people are drawing"_s;
        using enum TSessionError;
        QTest::newRow("refused") << QStringList{full} << QList{seConnectRefused};
        QTest::newRow("refused, then taken") << QStringList{full, QString()} << QList{seConnectRefused, seNone};
    }
    void aConnectionTheDesktopRefusesSaysWhy() {
        QFETCH(QStringList, refusals);
        QFETCH(QList<TSessionError>, errors);
        TDesktopSide desktop;
        desktop.Start();
        TCompanionSession session(LoopbackSettings());
        for (qsizetype i = 0; i < refusals.size(); ++i) {
            desktop.RefuseConnections(refusals[i]);
            const TSessionResult result = session.Open(DesktopAt(desktop, desktop.TcpPort()));
            QCOMPARE(result.Error, errors[i]);
            QCOMPARE(result.Detail, refusals[i]);
            QCOMPARE(session.IsOpen(), result.Ok());
        }
        QCOMPARE(desktop.AskedToAccept().size(), std::size_t(refusals.size()));
        if (errors.back() == TSessionError::seNone) {
            QVERIFY(session.SendAction(MakeSceneAction(saUndo)).Ok());
            QVERIFY(session.Flush().Ok());
            QCOMPARE(desktop.ReceivedCount(), std::size_t(1));
        } else {
            QCOMPARE(session.SendAction(MakeSceneAction(saUndo)).Error, TSessionError::seLost);
            QCOMPARE(desktop.ReceivedCount(), std::size_t(0));
        }
    }

    // Unpair reaches the desktop, as one unpair naming this companion, however the session stood, and
    // leaves nothing queued to be sent to a desktop that has cleared its drawing.
    void unpairReachesTheDesktop_data() {
        QTest::addColumn<int>("acknowledged");
        QTest::addColumn<int>("unacknowledged");
        QTest::addColumn<bool>("lost");
        QTest::newRow("everything acknowledged") << 5 << 0 << false;
        QTest::newRow("actions in flight") << 5 << 20 << false;
        QTest::newRow("actions queued after a lost connection") << 5 << 20 << true;
    }
    void unpairReachesTheDesktop() {
        QFETCH(int, acknowledged);
        QFETCH(int, unacknowledged);
        QFETCH(bool, lost);
        TDesktopSide desktop;
        desktop.Start();
        TCutProxy proxy(desktop.TcpPort());
        TCompanionSession session(LoopbackSettings(8));
        const TSessionResult opened = session.Open(DesktopAt(desktop, proxy.Port));
        QVERIFY2(opened.Ok(), qPrintable(opened.Detail));
        int colour = 0;
        for (int i = 0; i < acknowledged; ++i)
            QVERIFY(session.SendAction(MakeSceneAction(saStrokeColor, std::uint64_t(++colour))).Ok());
        QVERIFY(session.Flush().Ok());
        if (lost)
            proxy.CutAt(TetheringProtocol::mtResource, true);
        for (int i = 0; i < unacknowledged; ++i) {
            const TSessionResult result = session.SendAction(MakeSceneAction(saStrokeColor, std::uint64_t(++colour)));
            QVERIFY(result.Ok() || (lost && result.Error == TSessionError::seLost));
        }
        if (lost) {
            QVERIFY(proxy.HasCut());
            QVERIFY(!session.IsOpen());
            QVERIFY(session.Waiting() > 0);
        }

        const TSessionResult unpaired = session.Unpair();
        QVERIFY2(unpaired.Ok(), qPrintable(unpaired.Detail));
        QCOMPARE(session.Waiting(), std::size_t(0));
        QVERIFY(!session.IsOpen());
        QTRY_COMPARE(desktop.UnPairCount(), std::size_t(1));
        {
            std::lock_guard lock(desktop.Mutex);
            QCOMPARE(desktop.UnPairs[0].ManagerIdentifier, session.Manager().Identifier());
        }
        // Nothing is left to go out later: a Flush has nothing to wait for.
        QVERIFY(session.Flush().Ok());
        QCOMPARE(desktop.UnPairCount(), std::size_t(1));
    }

    // An unpairing that cannot reach the desktop leaves the drawing there, so what it has not
    // acknowledged still waits for it; and queueing never waits for room, however long the queue.
    void whatWaitsSurvivesAFailedUnpair() {
        TDesktopSide desktop;
        desktop.Start();
        TCompanionSession session(LoopbackSettings(4));
        QVERIFY(session.Open(DesktopAt(desktop, desktop.TcpPort())).Ok());
        desktop.Stop();
        // The session learns of the loss from the first send that goes unanswered.
        session.QueueAction(MakeSceneAction(saStrokeColor, 0));
        QCOMPARE(session.Flush().Error, TSessionError::seLost);
        for (int i = 1; i <= 40; ++i) {
            const TSessionResult queued = session.QueueAction(MakeSceneAction(saStrokeColor, std::uint64_t(i)));
            QCOMPARE(queued.Error, TSessionError::seLost);
        }
        QCOMPARE(session.ActionsWaiting(), std::size_t(41));
        QVERIFY(!session.Unpair().Ok());
        QCOMPARE(session.ActionsWaiting(), std::size_t(41));
        // Just lost: sending it all again is still recognised as repeats.
        QVERIFY(session.ResendIsSafe());
    }

    void aMessageNoConnectionCarriesIsRefused() {
        TDesktopSide desktop;
        desktop.Start();
        TCompanionSession session(LoopbackSettings(4));
        QVERIFY(session.Open(DesktopAt(desktop, desktop.TcpPort())).Ok());
        const std::vector<TPointF> points(TStrokeProgress::MaxPoints + 1, TPointF{0.5f, 0.5f});
        QCOMPARE(session.SendAction(MakeSceneAction(saFreehand, 0, points)).Error, TSessionError::seTooLarge);
        QCOMPARE(session.Waiting(), std::size_t(0));
        // The connection is as good as before.
        QVERIFY(session.SendAction(MakeSceneAction(saUndo)).Ok());
        QVERIFY(session.Flush().Ok());
        QTRY_COMPARE(desktop.ReceivedCount(), std::size_t(1));
    }

    // The desktop answers that it did not take a message (a full drawing): that message leaves the
    // queue with the desktop's reason, is not sent again, and the connection carries the next ones.
    void aMessageTheDesktopDoesNotTakeIsDroppedWithItsReason() {
        TDesktopSide desktop;
        desktop.RefuseHint = AppProtocol::SceneUpdateHint;
        desktop.Start();
        TCompanionSession session(LoopbackSettings(4));
        QVERIFY(session.Open(DesktopAt(desktop, desktop.TcpPort())).Ok());
        QVERIFY(session.SendAction(MakeSceneAction(saUndo)).Ok());
        const TSessionResult flushed = session.Flush();
        QCOMPARE(flushed.Error, TSessionError::seNotTaken);
        // The desktop's words as it said them, for the companion to show.
        QCOMPARE(flushed.Detail, u"the drawing is full"_s);
        QCOMPARE(session.Waiting(), std::size_t(0));
        QVERIFY(session.SendProgress({1, spPoints, 0, {TPointF{0.5f, 0.5f}}}).Ok());
        QVERIFY(session.Flush().Ok());
        QTRY_COMPARE(desktop.ReceivedCount(), std::size_t(1));
        QCOMPARE(ReceivedBy(desktop).front().Hint, AppProtocol::StrokeProgressHint);
    }
};

QTEST_GUILESS_MAIN(TestCompanionSession)
#include "tst_CompanionSession.moc"
