// Managers and profiles talking over loopback: the desktop's passive end on a thread of its own, set up
// as the desktop window sets it up, and companions driving the active end from the test thread.
#include "tethering/TetheringMessages.h"
#include "tethering/TetheringProtocol.h"
#include "tethering/tests/TetheringTestUtil.h"

#include <QNetworkDatagram>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>
#include <QUuid>

#include <future>
#include <thread>

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

Q_DECLARE_METATYPE(TResourceType)

namespace {

// Warnings of the tethering library: a connection ended for bad input says so.
std::atomic<int> gTetheringWarnings{0};
QtMessageHandler gPreviousHandler = nullptr;

void CountTetheringWarnings(QtMsgType Type, const QMessageLogContext& Context, const QString& Message) {
    if (Type == QtWarningMsg && Context.category &&
        QLatin1StringView(Context.category) == QLatin1StringView("zelvane.tethering"))
        ++gTetheringWarnings;
    gPreviousHandler(Type, Context, Message);
}

} // namespace

class TestTetheringManager : public QObject {
    Q_OBJECT

private:
    // Pair a companion with the desktop and connect its profile, which the desktop connects back.
    void PairAndConnect(TActiveSide& Active, TDesktopSide& Desktop, const QString& Password = {}) {
        const TTetheringPairResult pair = Active.PairWith(Desktop, Password);
        QVERIFY2(pair.Succeeded, qPrintable(pair.Reason));
        const std::size_t connectsBefore = Desktop.ConnectCount();
        QVERIFY(Active.Profile->Connect(Active.DesktopProfile(Desktop)));
        QTRY_COMPARE(Desktop.ConnectCount(), connectsBefore + 1);
    }

private Q_SLOTS:
    void initTestCase() { gPreviousHandler = qInstallMessageHandler(CountTetheringWarnings); }
    void cleanupTestCase() { qInstallMessageHandler(gPreviousHandler); }
    void rangeCheckedLists() {
        TTetheringProfileInfoList empty;
        QCOMPARE(empty.Count(), 0);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, empty[0]);
        TTetheringProfileInfoList one(QList<TTetheringProfileInfo>{TTetheringProfileInfo{}});
        QCOMPARE(one.Count(), 1);
        QVERIFY_THROWS_EXCEPTION(EArgumentOutOfRangeException, one[1]);
        QVERIFY_THROWS_EXCEPTION(std::out_of_range, one.Items(-1));
        QCOMPARE(one[0].AllowedConnections, QStringLiteral("Network"));
    }

    void defaultsAreTheFormsDefaults() {
        TTetheringManager manager;
        TTetheringAppProfile profile;
        QVERIFY(manager.Enabled());
        QVERIFY(manager.SynchronizeEvents());
        QVERIFY(manager.Password().isEmpty());
        QCOMPARE(manager.AllowedAdapters(), QStringLiteral("Network"));
        QVERIFY(profile.Enabled());
        QVERIFY(profile.Visible());
        QVERIFY(profile.SynchronizeEvents());
        QVERIFY(profile.Actions().isEmpty());
        QVERIFY(profile.Resources().isEmpty());
    }

    // ---------------------------------------------------------------- discovery

    void discoveryFilters_data() {
        QTest::addColumn<QStringList>("groups");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<bool>("found");
        const QString zelvane = QStringLiteral("Zelvane");
        const QString text = QStringLiteral("TetheringAppProfile");
        QTest::newRow("no filter") << QStringList{} << QStringList{} << true;
        QTest::newRow("group") << QStringList{zelvane} << QStringList{} << true;
        QTest::newRow("group among others") << QStringList{QStringLiteral("Other"), zelvane} << QStringList{} << true;
        QTest::newRow("group in other case") << QStringList{QStringLiteral("zelvane")} << QStringList{} << false;
        QTest::newRow("group prefix") << QStringList{QStringLiteral("Zelv")} << QStringList{} << false;
        QTest::newRow("text") << QStringList{} << QStringList{text} << true;
        QTest::newRow("text with trailing blank") << QStringList{} << QStringList{text + u' '} << false;
        QTest::newRow("group and text") << QStringList{zelvane} << QStringList{text} << true;
        QTest::newRow("group right, text wrong") << QStringList{zelvane} << QStringList{QStringLiteral("X")}
                                                << false;
    }

    void discoveryFilters() {
        QFETCH(QStringList, groups);
        QFETCH(QStringList, texts);
        QFETCH(bool, found);
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        TTetheringManagerInfoList fromEvent;
        TTetheringProfileInfoList profilesFromEvent;
        active.Manager->OnEndManagersDiscovery = [&](QObject*, const TTetheringManagerInfoList& L) { fromEvent = L; };
        active.Manager->OnEndProfilesDiscovery = [&](QObject*, const TTetheringProfileInfoList& L) {
            profilesFromEvent = L;
        };
        const TTetheringManagerInfoList managers =
            active.Manager->DiscoverManagers(TActiveSide::Unicast({desktop.DiscoveryPort()}, groups, texts));
        QCOMPARE(managers.Count(), found ? 1 : 0);
        QTRY_COMPARE(fromEvent.Count(), managers.Count());
        if (!found)
            return;
        QCOMPARE(managers[0].ManagerIdentifier, desktop.Manager->Identifier());
        QCOMPARE(managers[0].ManagerText, QStringLiteral("TetheringManager"));
        QCOMPARE(managers[0].Port, desktop.TcpPort());
        QCOMPARE(managers[0].Address, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(profilesFromEvent.Count(), 1);
        QCOMPARE(profilesFromEvent[0].ProfileIdentifier, desktop.Profile->Identifier());
        QCOMPARE(profilesFromEvent[0].ProfileGroup, QStringLiteral("Zelvane"));
        QCOMPARE(profilesFromEvent[0].ProfileText, QStringLiteral("TetheringAppProfile"));
        // Discovery alone pairs nothing: the desktop still lists nobody.
        QCOMPARE(desktop.Manager->RemoteProfiles().Count(), 0);
        QCOMPARE(active.Manager->RemoteProfiles().Count(), 0);
    }

    void twoDesktopsOnOneHostAreBothFound() {
        TDesktopSide first;
        TDesktopSide second;
        first.Start();
        second.Start();
        TActiveSide active;
        const TTetheringManagerInfoList managers = active.Manager->DiscoverManagers(
            TActiveSide::Unicast({first.DiscoveryPort(), second.DiscoveryPort()}, {QStringLiteral("Zelvane")}));
        QCOMPARE(managers.Count(), 2);
        QSet<QString> ids{managers[0].ManagerIdentifier, managers[1].ManagerIdentifier};
        QCOMPARE(ids, (QSet<QString>{first.Manager->Identifier(), second.Manager->Identifier()}));
        // Each can be paired on its own TCP port.
        QVERIFY(active.Manager->PairManager(managers[0]).Succeeded);
        QVERIFY(active.Manager->PairManager(managers[1]).Succeeded);
        QCOMPARE(active.Manager->RemoteProfiles().Count(), 2);
    }

    void desktopSharesTheDiscoveryPortWithAnotherManager() {
        // Two managers may hold one discovery port; the second must not fail to bind.
        TTetheringManager a;
        a.SetListenAddress(QHostAddress::LocalHost);
        a.SetDiscoveryPort(0);
        QVERIFY(a.WaitForListening());
        TTetheringManager b;
        b.SetListenAddress(QHostAddress::LocalHost);
        b.SetDiscoveryPort(a.ListeningDiscoveryPort());
        QVERIFY(b.WaitForListening());
        QCOMPARE(b.ListeningDiscoveryPort(), a.ListeningDiscoveryPort());
    }

    // ---------------------------------------------------------------- pairing

    void pairing_data() {
        QTest::addColumn<QString>("desktopPassword");
        QTest::addColumn<QString>("givenPassword");
        QTest::addColumn<bool>("paired");
        QTest::addColumn<int>("error");
        QTest::addColumn<bool>("passwordRequested");
        QTest::newRow("no password") << QString() << QString() << true << int(peNone) << false;
        // A desktop that pairs without checking the password it was meant to have proves nothing.
        QTest::newRow("no password needed, one given")
            << QString() << QStringLiteral("x") << false << int(peUnproven) << false;
        QTest::newRow("right password") << QStringLiteral("s3cret") << QStringLiteral("s3cret") << true << int(peNone)
                                        << false;
        QTest::newRow("wrong password") << QStringLiteral("s3cret") << QStringLiteral("S3cret") << false
                                        << int(peWrongPassword) << false;
        QTest::newRow("password missing") << QStringLiteral("s3cret") << QString() << false << int(pePasswordRequired)
                                          << true;
    }

    void pairing() {
        QFETCH(QString, desktopPassword);
        QFETCH(QString, givenPassword);
        QFETCH(bool, paired);
        QFETCH(int, error);
        QFETCH(bool, passwordRequested);
        TDesktopSide desktop;
        desktop.Start(desktopPassword);
        TActiveSide active;
        std::atomic<int> requests{0};
        std::atomic<int> pairEvents{0};
        active.Manager->OnRequestManagerPassword = [&](QObject*, const TTetheringManagerInfo&) { ++requests; };
        active.Manager->OnEndPairManager = [&](QObject*, const TTetheringManagerInfo&, bool Ok, const QString&) {
            QCOMPARE(Ok, paired);
            ++pairEvents;
        };
        const TTetheringPairResult result = active.PairWith(desktop, givenPassword);
        QCOMPARE(result.Succeeded, paired);
        QCOMPARE(int(result.Error), error);
        QCOMPARE(result.Reason.isEmpty(), paired); // a failure says why for people too
        QTRY_COMPARE(pairEvents.load(), 1);
        QTRY_COMPARE(requests.load(), passwordRequested ? 1 : 0);
        if (paired) {
            // Both ends learn the other's profiles; the desktop without being asked.
            QTRY_COMPARE(desktop.Manager->RemoteProfiles().Count(), 1);
            QCOMPARE(desktop.Manager->RemoteProfiles()[0].ProfileIdentifier, active.Profile->Identifier());
            QCOMPARE(desktop.Manager->RemoteProfiles()[0].ManagerIdentifier, active.Manager->Identifier());
            QCOMPARE(active.Manager->RemoteProfiles().Count(), 1);
            QCOMPARE(active.Manager->PairedManagers().Count(), 1);
        } else {
            // A desktop that paired is unpaired again by the companion.
            QTRY_COMPARE(desktop.Manager->RemoteProfiles().Count(), 0);
            QCOMPARE(active.Manager->RemoteProfiles().Count(), 0);
            // Not paired: a profile connection is refused.
            QVERIFY(!active.Profile->Connect(ProfileRef(desktop)));
        }
    }

    // Over real sockets, the lockout's wiring: a wrong answer, then even the right password waits its
    // turn. The lockout is as long as it gets here (asked for ten minutes, held to 30 s), so that no
    // pause of a busy machine can outlast it; how long it lasts, and that it ends, is tested on a
    // clock the test moves (tst_TetheringSession, tst_TetheringGuesses).
    void wrongAnswersAreRateLimited() {
        TDesktopSide desktop;
        desktop.Start(QStringLiteral("pw"));
        desktop.OnUiThread([&] {
            TTetheringTimeouts timeouts = TestTimeouts();
            timeouts.PairRetryBaseMs = timeouts.PairRetryMaxMs = 10 * 60 * 1000;
            desktop.Manager->SetTimeouts(timeouts);
            desktop.Manager->WaitForListening();
        });
        TActiveSide active;
        const TTetheringPairResult wrong = active.PairWith(desktop, QStringLiteral("nope"));
        QCOMPARE(wrong.Error, peWrongPassword);
        const TTetheringPairResult locked = active.Manager->PairManager(active.DesktopManager, QStringLiteral("pw"));
        QCOMPARE(locked.Error, peRateLimited);
        QCOMPARE(desktop.Manager->RemoteProfiles().Count(), 0);
    }

    // ---------------------------------------------------------------- connect and connect-back

    void connectAndConnectBack() {
        TDesktopSide desktop;
        desktop.DesktopName = QStringLiteral("DESK-42");
        desktop.Start();
        TActiveSide active;
        QVERIFY(active.PairWith(desktop).Succeeded);
        // Sending before connecting fails as not connected.
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 active.Profile->SendString(active.DesktopProfile(desktop), QStringLiteral("x"),
                                                            QStringLiteral("y")));
        QVERIFY(active.Profile->Connect(active.DesktopProfile(desktop)));
        QTRY_COMPARE(desktop.ConnectCount(), std::size_t(1));
        {
            std::lock_guard lock(desktop.Mutex);
            const auto& seen = desktop.Connects[0];
            QCOMPARE(seen.Info.ProfileIdentifier, active.Profile->Identifier());
            QVERIFY(seen.Thread != desktop.UiThread);
            QVERIFY(seen.Thread != QThread::currentThreadId());
            QVERIFY(seen.ListedCount >= 1);
            QCOMPARE(seen.Outcome, QStringLiteral("sent"));
        }
        // The desktop name arrives at the companion's profile, on the companion's owning thread.
        QTRY_COMPARE(active.ReceivedCount(), std::size_t(1));
        std::lock_guard lock(active.Mutex);
        QCOMPARE(active.Received[0].Hint, QStringLiteral("DesktopName"));
        QCOMPARE(active.Received[0].Type, rtString);
        QCOMPARE(active.Received[0].Text, QStringLiteral("DESK-42"));
        QCOMPARE(active.Received[0].Thread, QThread::currentThreadId());
        QCOMPARE(active.Received[0].From.ProfileIdentifier, desktop.Profile->Identifier());
    }

    void connectingTwiceDoesNotRaiseAgain() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        QVERIFY(active.Profile->Connect(active.DesktopProfile(desktop)));
        // A second resource round trip proves the desktop handled the second request.
        QVERIFY(active.Profile->SendString(active.DesktopProfile(desktop), QStringLiteral("x"), QString()));
        QCOMPARE(desktop.ConnectCount(), std::size_t(1));
    }

    // The desktop's profile may refuse a companion's connection with a reason of its own: the
    // companion's connect fails with those words exactly (a handler that throws has said no too), the
    // desktop raises no after-connect event, and a connection it takes afterwards connects as any other.
    void desktopRefusesAConnectionWithItsReason_data() {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<QString>("reason");
        const QString full = u"This desktop is full: 64 people are drawing"_s;
        QTest::newRow("a full room") << full << false << full;
        QTest::newRow("words beyond ASCII") << u"Plné — už se nevejdete ✋"_s << false << u"Plné — už se nevejdete ✋"_s;
        QTest::newRow("a handler that throws") << QString() << true << u"the connection could not be checked"_s;
    }
    void desktopRefusesAConnectionWithItsReason() {
        QFETCH(QString, refusal);
        QFETCH(bool, throws);
        QFETCH(QString, reason);
        TDesktopSide desktop;
        desktop.Start();
        desktop.RefuseConnections(refusal);
        desktop.ThrowInAcceptConnect = throws;
        TActiveSide active;
        QVERIFY(active.PairWith(desktop).Succeeded);
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        const TTetheringConnectResult refused = active.Profile->TryConnect(target);
        QVERIFY(!refused.Connected);
        QVERIFY(refused.Refused);
        QCOMPARE(refused.Reason, reason);
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 active.Profile->SendString(target, QStringLiteral("x"), QStringLiteral("y")));
        const std::vector<TTetheringProfileInfo> asked = desktop.AskedToAccept();
        QCOMPARE(asked.size(), std::size_t(1));
        QCOMPARE(asked[0].ProfileIdentifier, active.Profile->Identifier());
        QCOMPARE(asked[0].ManagerIdentifier, active.Manager->Identifier());

        desktop.RefuseConnections({});
        desktop.ThrowInAcceptConnect = false;
        const TTetheringConnectResult taken = active.Profile->TryConnect(target);
        QVERIFY(taken.Connected);
        QVERIFY(!taken.Refused);
        QVERIFY(taken.Reason.isEmpty());
        // After-connect events run in the order raised: once the one for the connection taken is done,
        // one for the refused connection would have been recorded before it.
        const auto lastOutcome = [&desktop] {
            std::lock_guard lock(desktop.Mutex);
            return desktop.Connects.empty() ? QString() : desktop.Connects.back().Outcome;
        };
        QTRY_COMPARE(lastOutcome(), u"sent"_s);
        QCOMPARE(desktop.ConnectCount(), std::size_t(1));
        QTRY_COMPARE(active.ReceivedCount(), std::size_t(1));
    }

    void desktopNameGoesToTheFirstListedProfile() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide first;
        TActiveSide second;
        QVERIFY(first.PairWith(desktop).Succeeded);
        PairAndConnect(second, desktop);
        // The second companion connected, but the first listed profile is the first companion's...
        // which is not connected: SendString fails as not connected and nothing is sent.
        {
            std::lock_guard lock(desktop.Mutex);
            QCOMPARE(desktop.Connects.back().Info.ProfileIdentifier, second.Profile->Identifier());
            QCOMPARE(desktop.Connects.back().Outcome, QStringLiteral("threw"));
        }
        QCOMPARE(second.ReceivedCount(), std::size_t(0));
        // Once the first companion connects too, it is the one that gets the name.
        QVERIFY(first.Profile->Connect(first.DesktopProfile(desktop)));
        QTRY_COMPARE(first.ReceivedCount(), std::size_t(1));
        QCOMPARE(second.ReceivedCount(), std::size_t(0));
    }

    void failingConnectHandlerLeavesTheDesktopServing() {
        TDesktopSide desktop;
        desktop.Start();
        desktop.ThrowInAfterConnect = true;
        TActiveSide first;
        PairAndConnect(first, desktop);
        QCOMPARE(first.ReceivedCount(), std::size_t(0));
        desktop.ThrowInAfterConnect = false;
        TActiveSide second;
        PairAndConnect(second, desktop);
        QTRY_COMPARE(first.ReceivedCount(), std::size_t(1)); // first listed
        TMemoryStream stream(std::vector<std::uint8_t>{1, 2, 3});
        QVERIFY(second.Profile->SendStream(second.DesktopProfile(desktop), QStringLiteral("SceneUpdate"), stream));
    }

    // ---------------------------------------------------------------- resources

    void resourcesArriveWhole_data() {
        QTest::addColumn<TResourceType>("type");
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("hint");
        QTest::newRow("empty string") << rtString << 0 << QStringLiteral("DesktopName");
        QTest::newRow("string") << rtString << 40 << QStringLiteral("Some text");
        QTest::newRow("empty stream") << rtStream << 0 << QStringLiteral("SceneUpdate");
        QTest::newRow("one action") << rtStream << 28 << QStringLiteral("SceneUpdate");
        QTest::newRow("hint kept as is") << rtStream << 28 << QStringLiteral(" sceneupdate ");
        QTest::newRow("200 points") << rtStream << 1612 << QStringLiteral("SceneUpdate");
        QTest::newRow("1 MiB") << rtStream << (1 << 20) << QStringLiteral("SceneUpdate");
    }

    // Companion to desktop: exact bytes, hint unchanged, stream at 0, on the desktop's UI thread.
    void resourcesArriveWhole() {
        QFETCH(TResourceType, type);
        QFETCH(int, size);
        QFETCH(QString, hint);
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        QByteArray payload(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i)
            payload[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        const QString text = QString::fromLatin1(QByteArray(size, 'a'));
        TMemoryStream stream(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                           static_cast<std::size_t>(size)));
        stream.SetPosition(size); // the sender's position does not matter and is kept
        const bool acked = type == rtString
                               ? active.Profile->SendString(active.DesktopProfile(desktop), hint, text)
                               : active.Profile->SendStream(active.DesktopProfile(desktop), hint, stream);
        QVERIFY(acked);
        QCOMPARE(stream.Position(), std::int64_t(size));
        // The ack came after the handler: the resource is already recorded.
        QCOMPARE(desktop.ReceivedCount(), std::size_t(1));
        std::lock_guard lock(desktop.Mutex);
        const TReceived& r = desktop.Received[0];
        QCOMPARE(r.Hint, hint);
        QCOMPARE(r.Type, type);
        QCOMPARE(r.Thread, desktop.UiThread);
        QCOMPARE(r.From.ProfileIdentifier, active.Profile->Identifier());
        if (type == rtString) {
            QCOMPARE(r.Text, text);
        } else {
            QCOMPARE(r.Size, std::int64_t(size));
            QCOMPARE(r.PositionOnEntry, std::int64_t(0));
            QVERIFY(r.Bytes == payload);
            QVERIFY(r.Seekable);
        }
    }

    void desktopSendsToCompanion_data() {
        QTest::addColumn<TResourceType>("type");
        QTest::newRow("string") << rtString;
        QTest::newRow("stream") << rtStream;
    }

    // The other way, over the connect-back: the desktop's profile sends, from a thread of the caller's.
    void desktopSendsToCompanion() {
        QFETCH(TResourceType, type);
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        QTRY_COMPARE(active.ReceivedCount(), std::size_t(1)); // the desktop name
        const TTetheringProfileInfo companion = desktop.Manager->RemoteProfiles()[0];
        // The companion's handler runs on this thread, so the blocking send must run elsewhere.
        auto sent = std::async(std::launch::async, [&] {
            TMemoryStream stream(std::vector<std::uint8_t>{9, 8, 7, 6});
            return type == rtString
                       ? desktop.Profile->SendString(companion, QStringLiteral("Echo"), QStringLiteral("hello"))
                       : desktop.Profile->SendStream(companion, QStringLiteral("Echo"), stream);
        });
        QTRY_VERIFY(sent.wait_for(0s) == std::future_status::ready);
        QVERIFY(sent.get());
        std::lock_guard lock(active.Mutex);
        QCOMPARE(active.Received.size(), std::size_t(2));
        QCOMPARE(active.Received[1].Hint, QStringLiteral("Echo"));
        QCOMPARE(active.Received[1].Thread, QThread::currentThreadId());
        if (type == rtString)
            QCOMPARE(active.Received[1].Text, QStringLiteral("hello"));
        else
            QCOMPARE(active.Received[1].Bytes, QByteArray("\x09\x08\x07\x06", 4));
    }

    void resourcesKeepTheirOrder() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        // Two senders at once on one profile pair: each resource is delivered once.
        constexpr int perThread = 50;
        auto send = [&](int Base) {
            int acked = 0;
            for (int i = 0; i < perThread; ++i)
                acked += active.Profile->SendString(active.DesktopProfile(desktop), QString::number(Base + i),
                                                    QString()) ? 1 : 0;
            return acked;
        };
        auto other = std::async(std::launch::async, send, 1000);
        const int mine = send(0);
        QCOMPARE(mine + other.get(), 2 * perThread);
        std::lock_guard lock(desktop.Mutex);
        QCOMPARE(desktop.Received.size(), std::size_t(2 * perThread));
        // Each sender's own resources arrive in the order it sent them.
        int lastMine = -1;
        int lastOther = 999;
        for (const TReceived& r : desktop.Received) {
            const int n = r.Hint.toInt();
            int& last = n >= 1000 ? lastOther : lastMine;
            QVERIFY(n > last);
            last = n;
        }
    }

    // Sends without waiting: every future holds its acknowledgement, and a send to a profile that is
    // not connected holds the exception the blocking form would throw.
    void asynchronousSends() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        std::vector<std::future<bool>> pending;
        for (int i = 0; i < 40; ++i) {
            TMemoryStream stream(std::vector<std::uint8_t>(28, static_cast<std::uint8_t>(i)));
            pending.push_back(active.Profile->SendStreamAsync(active.DesktopProfile(desktop), QString::number(i),
                                                              stream));
        }
        for (std::future<bool>& f : pending)
            QVERIFY(f.get());
        {
            std::lock_guard lock(desktop.Mutex);
            QCOMPARE(desktop.Received.size(), std::size_t(40));
            for (int i = 0; i < 40; ++i) {
                QCOMPARE(desktop.Received[i].Hint, QString::number(i));
                QCOMPARE(desktop.Received[i].Bytes, QByteArray(28, static_cast<char>(i)));
            }
        }
        TTetheringProfileInfo stranger = active.DesktopProfile(desktop);
        stranger.ProfileIdentifier = QStringLiteral("not-a-profile");
        std::future<bool> refused = active.Profile->SendStringAsync(stranger, QStringLiteral("x"), QString());
        QVERIFY_THROWS_EXCEPTION(ETetheringException, refused.get());
    }

    // Sends in flight when their manager goes are answered at once, not when the request time runs out.
    void sendsInFlightEndWithTheManager() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        TTetheringTimeouts patient = TestTimeouts();
        patient.RequestMs = 60000;
        active.Manager->SetTimeouts(patient);
        PairAndConnect(active, desktop);
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        desktop.BlockHandler = true;
        std::vector<std::future<bool>> pending;
        for (int i = 0; i < 20; ++i)
            pending.push_back(active.Profile->SendStringAsync(target, QString::number(i), QString()));
        QVERIFY(desktop.HandlerEntered.try_acquire_for(std::chrono::seconds(5)));
        active.Profile.reset();
        active.Manager.reset();
        desktop.BlockHandler = false;
        desktop.HandlerRelease.release();
        for (std::future<bool>& f : pending) {
            QCOMPARE(f.wait_for(5s), std::future_status::ready);
            try {
                f.get();
            } catch (const ETetheringException&) {
            }
        }
    }

    // While the window is busy, what several companions send waits in the network once the resources
    // waiting for it reach the budget: the desktop holds at most the budget and one resource more, and
    // when the window catches up every resource is handled, in order, and acknowledged.
    void unhandledResourcesHaveABudget() {
        constexpr qint64 size = 128 * 1024;
        constexpr int perCompanion = 8;
        TDesktopSide desktop;
        desktop.Start();
        TTetheringBudgets budgets;
        budgets.UnhandledResourceBytes = 4 * size;
        desktop.OnUiThread([&] { desktop.Manager->SetBudgets(budgets); });
        TActiveSide first;
        TActiveSide second;
        PairAndConnect(first, desktop);
        PairAndConnect(second, desktop);
        desktop.BlockHandler = true;
        std::vector<std::future<bool>> sends;
        for (int i = 0; i < perCompanion; ++i) {
            for (TActiveSide* companion : {&first, &second}) {
                TMemoryStream stream(std::vector<std::uint8_t>(size, std::uint8_t(i)));
                sends.push_back(companion->Profile->SendStreamAsync(companion->DesktopProfile(desktop),
                                                                    QString::number(i), stream));
            }
        }
        QVERIFY(desktop.HandlerEntered.try_acquire_for(30s));
        QTRY_VERIFY(desktop.Manager->UnhandledResourceBytes() >= budgets.UnhandledResourceBytes);
        QVERIFY(desktop.Manager->UnhandledResourceBytes() < budgets.UnhandledResourceBytes + size);
        desktop.BlockHandler = false;
        desktop.HandlerRelease.release();
        for (std::future<bool>& sent : sends) {
            QCOMPARE(sent.wait_for(30s), std::future_status::ready);
            QVERIFY(sent.get());
        }
        QVERIFY2(desktop.MaxUnhandledSeen < budgets.UnhandledResourceBytes + size,
                 qPrintable(QString::number(desktop.MaxUnhandledSeen)));
        QCOMPARE(desktop.ReceivedCount(), std::size_t(2 * perCompanion));
        QStringList firstOrder;
        {
            std::lock_guard lock(desktop.Mutex);
            for (const TReceived& r : desktop.Received) {
                if (r.From.ManagerIdentifier == first.Manager->Identifier())
                    firstOrder.append(r.Hint);
            }
        }
        QCOMPARE(firstOrder, (QStringList{u"0"_s, u"1"_s, u"2"_s, u"3"_s, u"4"_s, u"5"_s, u"6"_s, u"7"_s}));
        QTRY_COMPARE(desktop.Manager->UnhandledResourceBytes(), qint64(0));
    }

    // A flood of valid answers to one search: it collects no more than its budgets of managers and
    // profiles, and ends on its deadline as any search does.
    void discoveryCollectsWithinItsBudgets_data() {
        QTest::addColumn<int>("managers");
        QTest::addColumn<int>("profiles");
        QTest::addColumn<int>("answers");
        QTest::addColumn<int>("profilesPerAnswer");
        QTest::newRow("managers first") << 5 << 100 << 50 << 1;
        QTest::newRow("profiles first") << 100 << 8 << 50 << 3;
        QTest::newRow("defaults") << TTetheringBudgets().ManagersPerDiscovery << TTetheringBudgets().ProfilesPerDiscovery
                                  << TTetheringBudgets().ManagersPerDiscovery + 50 << 1;
    }
    void discoveryCollectsWithinItsBudgets() {
        QFETCH(int, managers);
        QFETCH(int, profiles);
        QFETCH(int, answers);
        QFETCH(int, profilesPerAnswer);
        TActiveSide active;
        TTetheringBudgets budgets;
        budgets.ManagersPerDiscovery = managers;
        budgets.ProfilesPerDiscovery = profiles;
        active.Manager->SetBudgets(budgets);
        // The flood: every probe is answered by many managers that are each new.
        QUdpSocket flood;
        QVERIFY(flood.bind(QHostAddress::LocalHost, 0));
        const quint16 port = flood.localPort();
        std::atomic<bool> done{false};
        std::thread answering([&flood, &done, answers, profilesPerAnswer] {
            while (!done) {
                if (!flood.waitForReadyRead(20))
                    continue;
                while (flood.hasPendingDatagrams()) {
                    const QNetworkDatagram datagram = flood.receiveDatagram();
                    const std::optional<TetheringProtocol::TProbe> probe =
                        TetheringProtocol::DecodeProbe(datagram.data());
                    if (!probe)
                        continue;
                    for (int i = 0; i < answers; ++i) {
                        TetheringProtocol::TProbeReply reply;
                        reply.ProbeIdentifier = probe->ProbeIdentifier;
                        reply.ManagerIdentifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
                        reply.ManagerText = u"Flood"_s;
                        reply.Port = 9;
                        for (int p = 0; p < profilesPerAnswer; ++p) {
                            TTetheringProfileInfo profile;
                            profile.ProfileIdentifier = QString::number(p);
                            profile.ProfileGroup = u"Zelvane"_s;
                            reply.Profiles.append(profile);
                        }
                        flood.writeDatagram(TetheringProtocol::EncodeReply(reply, datagram.data().size()),
                                            datagram.senderAddress(), datagram.senderPort());
                    }
                }
            }
        });
        const auto finish = qScopeGuard([&] {
            done = true;
            answering.join();
        });
        // Time enough for the whole flood to arrive on a busy machine: the search ends on its deadline.
        TTetheringDiscoveryOptions options = TActiveSide::Unicast({port});
        options.TimeoutMs = 3000;
        const TTetheringManagerInfoList found = active.Manager->DiscoverManagers(options);
        const qsizetype foundProfiles = active.Manager->DiscoveredProfiles().Count();
        QVERIFY(found.Count() > 0);
        QVERIFY2(found.Count() <= managers, qPrintable(QString::number(found.Count())));
        QVERIFY2(foundProfiles <= profiles, qPrintable(QString::number(foundProfiles)));
        // One budget or the other was reached: the flood was larger than both.
        QVERIFY(found.Count() == managers || foundProfiles == profiles);
    }

    // A handler that refuses a resource has it answered ok: false; sent again later, it is handed over
    // again rather than taken for a repeat of one already handled.
    void refusedResourceIsAnsweredAndMaySendAgain() {
        TDesktopSide desktop;
        desktop.RefuseHint = u"Action"_s;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        QVERIFY(!active.Profile->SendString(target, u"Action"_s, u"stroke"_s));
        QCOMPARE(desktop.ReceivedCount(), std::size_t(0));
        desktop.OnUiThread([&] { desktop.RefuseHint.clear(); });
        QVERIFY(active.Profile->SendString(target, u"Action"_s, u"stroke"_s));
        QCOMPARE(desktop.ReceivedCount(), std::size_t(1));
    }

    // With SynchronizeEvents off, the handler runs on the manager's event thread, not the owner's.
    void unsynchronizedDeliveryRunsOnTheEventThread() {
        TDesktopSide desktop;
        desktop.Start();
        desktop.OnUiThread([&] { desktop.Profile->SetSynchronizeEvents(false); });
        TActiveSide active;
        PairAndConnect(active, desktop);
        QVERIFY(active.Profile->SendString(active.DesktopProfile(desktop), QStringLiteral("x"), QString()));
        std::lock_guard lock(desktop.Mutex);
        QCOMPARE(desktop.Received.size(), std::size_t(1));
        QVERIFY(desktop.Received[0].Thread != desktop.UiThread);
        QVERIFY(desktop.Received[0].Thread != desktop.Connects[0].Thread);
    }

    // The event thread waits for the desktop's handler: no ack, and no next resource, before it returns.
    void senderWaitsForTheDesktopHandler() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        desktop.BlockHandler = true;
        auto sent = std::async(std::launch::async, [&] {
            return active.Profile->SendString(active.DesktopProfile(desktop), QStringLiteral("A"), QString());
        });
        QVERIFY(desktop.HandlerEntered.try_acquire_for(std::chrono::seconds(5)));
        QCOMPARE(sent.wait_for(50ms), std::future_status::timeout);
        desktop.BlockHandler = false;
        desktop.HandlerRelease.release();
        QVERIFY(sent.get());
        QCOMPARE(desktop.ReceivedCount(), std::size_t(1));
    }

    // A connection lost around resource "A": the companion reconnects and goes on sending, and the
    // desktop has handled what it was sent, a repeat of "A" only if its first copy never arrived.
    void resendAfterALostConnection_data() {
        QTest::addColumn<int>("cutAt");
        QTest::addColumn<bool>("restartDesktop");
        QTest::addColumn<QStringList>("sentAfter");
        QTest::addColumn<QStringList>("handled");
        const int ack = TetheringProtocol::mtResourceAck;
        QTest::newRow("acknowledgement lost, sent again")
            << ack << false << QStringList{u"A"_s, u"B"_s, u"A"_s} << QStringList{u"A"_s, u"B"_s, u"A"_s};
        QTest::newRow("resource lost, sent again") << int(TetheringProtocol::mtResource) << false
                                                  << QStringList{u"A"_s, u"B"_s} << QStringList{u"A"_s, u"B"_s};
        // A setting changed on the desktop starts its network side again; what it handed over stays known.
        QTest::newRow("acknowledgement lost, desktop's network restarted")
            << ack << true << QStringList{u"A"_s, u"B"_s} << QStringList{u"A"_s, u"B"_s};
        // Another resource first: the sender moved on, and "A" after it is a new one.
        QTest::newRow("acknowledgement lost, another sent first")
            << ack << false << QStringList{u"C"_s, u"A"_s} << QStringList{u"A"_s, u"C"_s, u"A"_s};
    }
    void resendAfterALostConnection() {
        QFETCH(int, cutAt);
        QFETCH(bool, restartDesktop);
        QFETCH(QStringList, sentAfter);
        QFETCH(QStringList, handled);
        TDesktopSide desktop;
        desktop.Start();
        TCutProxy proxy(desktop.TcpPort());
        TActiveSide active;
        auto connect = [&](quint16 Port) {
            const TTetheringManagerInfo desktopManager{desktop.Manager->Identifier(), u"TetheringManager"_s,
                                                       QHostAddress(QHostAddress::LocalHost), Port};
            const TTetheringPairResult pair = active.Manager->PairManager(desktopManager);
            QVERIFY2(pair.Succeeded, qPrintable(pair.Reason));
            QVERIFY(active.Profile->Connect(ProfileRef(desktop)));
        };
        auto send = [&](const QString& Text) {
            return active.Profile->SendString(ProfileRef(desktop), u"Draw"_s, Text);
        };
        connect(proxy.Port);
        if (QTest::currentTestFailed())
            return;
        // Only once the desktop's own greeting to the companion is over, so that what is cut is "A"'s.
        QTRY_COMPARE(desktop.ConnectCount(), std::size_t(1));
        QCOMPARE(desktop.Connects[0].Outcome, u"sent"_s);
        proxy.CutAt(static_cast<TetheringProtocol::TMessageType>(cutAt), cutAt == TetheringProtocol::mtResource);
        QVERIFY(!send(u"A"_s));
        QVERIFY(proxy.HasCut());
        // The desktop notices the lost connection before the companion comes back, straight to it.
        QTRY_COMPARE(desktop.Manager->PairedManagers().Count(), 0);
        if (restartDesktop)
            desktop.OnUiThread([&] { desktop.Manager->SetTimeouts(TestTimeouts()); });
        connect(desktop.TcpPort());
        if (QTest::currentTestFailed())
            return;
        for (const QString& text : std::as_const(sentAfter))
            QVERIFY2(send(text), qPrintable(text));
        QStringList texts;
        {
            std::lock_guard lock(desktop.Mutex);
            for (const TReceived& r : desktop.Received)
                texts.append(r.Text);
        }
        QCOMPARE(texts, handled);
    }

    // Sending large resources holds back no one's reading: both ends sending one to the other at once,
    // and a receiver pausing for a slow handler while the sender streams, all arrive.
    void largeResourcesDoNotStallTheLink_data() {
        QTest::addColumn<bool>("bothWays");
        QTest::newRow("both ends send 15 MiB at once") << true;
        QTest::newRow("120 × 256 KiB to a handler that stops for two dead-peer times") << false;
    }
    void largeResourcesDoNotStallTheLink() {
        QFETCH(bool, bothWays);
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        TTetheringTimeouts patient = TestTimeouts();
        patient.RequestMs = 30000;
        // The handler's stop outlasts two dead-peer times (the protocol's).
        active.Manager->SetTimeouts(patient);
        desktop.OnUiThread([&] { desktop.Manager->SetTimeouts(patient); });
        PairAndConnect(active, desktop);
        QTRY_COMPARE(active.ReceivedCount(), std::size_t(1));
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        std::vector<std::future<bool>> sends;
        if (bothWays) {
            TMemoryStream big(std::vector<std::uint8_t>(15 * 1024 * 1024, 7));
            const TTetheringProfileInfo companion = desktop.Manager->RemoteProfiles()[0];
            sends.push_back(desktop.Profile->SendStreamAsync(companion, u"Big"_s, big));
            sends.push_back(active.Profile->SendStreamAsync(target, u"Big"_s, big));
        } else {
            desktop.BlockHandler = true;
            for (int i = 0; i < 120; ++i) {
                TMemoryStream stream(std::vector<std::uint8_t>(256 * 1024, std::uint8_t(i)));
                sends.push_back(active.Profile->SendStreamAsync(target, QString::number(i), stream));
            }
            QVERIFY(desktop.HandlerEntered.try_acquire_for(30s));
            QTest::qWait(2 * patient.DeadPeerMs);
            desktop.BlockHandler = false;
            desktop.HandlerRelease.release();
        }
        // The companion's handler runs on this thread: its events go on meanwhile.
        for (std::future<bool>& sent : sends) {
            QTRY_VERIFY_WITH_TIMEOUT(sent.wait_for(0s) == std::future_status::ready, 30000);
            QVERIFY(sent.get());
        }
        QCOMPARE(desktop.ReceivedCount(), std::size_t(bothWays ? 1 : 120));
    }

    // The companion unpairs while a large resource from the desktop is on its way: the resource is
    // refused, the connection stays, and the two pair again over it.
    void unpairWhileALargeResourceIsOnItsWay() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        QTRY_COMPARE(active.ReceivedCount(), std::size_t(1));
        const TTetheringProfileInfo companion = desktop.Manager->RemoteProfiles()[0];
        TMemoryStream big(std::vector<std::uint8_t>(15 * 1024 * 1024, 7));
        gTetheringWarnings = 0;
        std::future<bool> sent = desktop.Profile->SendStreamAsync(companion, u"Big"_s, big);
        QVERIFY(active.Manager->UnPairManager(active.DesktopManager));
        // Refused, or delivered when all of it came before the unpair did.
        QTRY_VERIFY_WITH_TIMEOUT(sent.wait_for(0s) == std::future_status::ready, 10000);
        sent.get();
        QTRY_COMPARE(desktop.UnPairCount(), std::size_t(1));
        QCOMPARE(gTetheringWarnings.load(), 0);
        PairAndConnect(active, desktop);
        QVERIFY(active.Profile->SendString(active.DesktopProfile(desktop), u"Draw"_s, u"after"_s));
        QCOMPARE(gTetheringWarnings.load(), 0);
    }

    // ---------------------------------------------------------------- unpair, re-pair, shutdown

    void unpairRaisesOnTheDesktopThread() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        QVERIFY(active.Manager->UnPairManager(active.DesktopManager));
        QTRY_COMPARE(desktop.UnPairCount(), std::size_t(1));
        {
            std::lock_guard lock(desktop.Mutex);
            QCOMPARE(desktop.UnPairThreads[0], desktop.UiThread);
            QCOMPARE(desktop.UnPairs[0].ManagerIdentifier, active.Manager->Identifier());
        }
        QCOMPARE(desktop.Manager->RemoteProfiles().Count(), 0);
        QCOMPARE(active.Manager->RemoteProfiles().Count(), 0);
        // Nothing is connected any more, either way.
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 active.Profile->SendString(ProfileRef(desktop),
                                                            QStringLiteral("SceneUpdate"), QString()));
        // And the manager can pair again afterwards.
        QVERIFY(active.Manager->PairManager(active.DesktopManager).Succeeded);
        QTRY_COMPARE(desktop.Manager->RemoteProfiles().Count(), 1);
        QCOMPARE(desktop.UnPairCount(), std::size_t(1));
    }

    void pairingAgainWhilePairedUnpairsFirst() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide first;
        TActiveSide second;
        PairAndConnect(first, desktop);
        QVERIFY(second.PairWith(desktop).Succeeded);
        QCOMPARE(desktop.Manager->RemoteProfiles()[0].ManagerIdentifier, first.Manager->Identifier());
        // First pairs again: the old pairing goes (event raised), then it is paired anew and its
        // profile, discovered again, moves to the end of the list.
        QVERIFY(first.Manager->PairManager(first.DesktopManager).Succeeded);
        QTRY_COMPARE(desktop.UnPairCount(), std::size_t(1));
        const TTetheringProfileInfoList listed = desktop.Manager->RemoteProfiles();
        QCOMPARE(listed.Count(), 2);
        QCOMPARE(listed[0].ManagerIdentifier, second.Manager->Identifier());
        QCOMPARE(listed[1].ManagerIdentifier, first.Manager->Identifier());
        // The old profile connection went with the old pairing.
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 first.Profile->SendString(first.DesktopProfile(desktop), QStringLiteral("x"), {}));
        // Unpairing the second raises again: every paired manager counts.
        QVERIFY(second.Manager->UnPairManager(second.DesktopManager));
        QTRY_COMPARE(desktop.UnPairCount(), std::size_t(2));
        std::lock_guard lock(desktop.Mutex);
        QCOMPARE(desktop.UnPairs[0].ManagerIdentifier, first.Manager->Identifier());
        QCOMPARE(desktop.UnPairs[1].ManagerIdentifier, second.Manager->Identifier());
    }

    void rediscoveryMovesAProfileToTheEnd() {
        TDesktopSide desktop;
        desktop.Start();
        TDesktopSide other;
        other.Start();
        TActiveSide active;
        QVERIFY(active.PairWith(desktop).Succeeded);
        QVERIFY(active.PairWith(other).Succeeded);
        QCOMPARE(active.Manager->RemoteProfiles()[0].ProfileIdentifier, desktop.Profile->Identifier());
        active.Manager->DiscoverManagers(TActiveSide::Unicast({desktop.DiscoveryPort()}));
        const TTetheringProfileInfoList listed = active.Manager->RemoteProfiles();
        QCOMPARE(listed.Count(), 2);
        QCOMPARE(listed[0].ProfileIdentifier, other.Profile->Identifier());
        QCOMPARE(listed[1].ProfileIdentifier, desktop.Profile->Identifier());
    }

    void shutdown_data() {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("Shutdown()") << false;
        QTest::newRow("destroyed") << true;
    }

    // A companion that goes away leaves the list, and that is no unpair.
    void shutdown() {
        QFETCH(bool, destroy);
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide leaving;
        TActiveSide staying;
        PairAndConnect(leaving, desktop);
        PairAndConnect(staying, desktop);
        QCOMPARE(desktop.Manager->RemoteProfiles().Count(), 2);
        if (destroy) {
            leaving.Profile.reset();
            leaving.Manager.reset();
        } else {
            leaving.Manager->Shutdown();
            QCOMPARE(leaving.Manager->ListeningTcpPort(), quint16(0));
        }
        QTRY_COMPARE(desktop.Manager->RemoteProfiles().Count(), 1);
        QCOMPARE(desktop.Manager->RemoteProfiles()[0].ManagerIdentifier, staying.Manager->Identifier());
        QCOMPARE(desktop.UnPairCount(), std::size_t(0));
        TMemoryStream stream(std::vector<std::uint8_t>{1});
        QVERIFY(staying.Profile->SendStream(staying.DesktopProfile(desktop), QStringLiteral("SceneUpdate"), stream));
    }

    void desktopShutdownIsSeenByTheCompanion() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        std::atomic<int> lost{0};
        active.Manager->OnRemoteManagerShutdown = [&](QObject*, const TTetheringManagerInfo& Info) {
            QCOMPARE(Info.ManagerIdentifier, desktop.Manager ? desktop.Manager->Identifier() : Info.ManagerIdentifier);
            ++lost;
        };
        PairAndConnect(active, desktop);
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        desktop.DestroyComponents();
        QTRY_COMPARE(lost.load(), 1);
        QCOMPARE(active.Manager->RemoteProfiles().Count(), 0);
        QVERIFY_THROWS_EXCEPTION(ETetheringException,
                                 active.Profile->SendString(target, QStringLiteral("SceneUpdate"), QString()));
    }

    // Destroying the desktop's components while its event thread waits for the UI thread, and while a
    // companion keeps sending, ends cleanly: no hang, the sender gets an answer.
    void destroyWhileAHandlerIsPending() {
        TDesktopSide desktop;
        desktop.Start();
        TActiveSide active;
        PairAndConnect(active, desktop);
        const TTetheringProfileInfo target = active.DesktopProfile(desktop);
        desktop.BlockHandler = true;
        auto firstSend = std::async(std::launch::async, [&] {
            return active.Profile->SendString(target, QStringLiteral("1"), QString());
        });
        QVERIFY(desktop.HandlerEntered.try_acquire_for(std::chrono::seconds(5)));
        // Queued behind the blocked handler on the UI thread: the window closes.
        std::atomic<bool> destroyed{false};
        desktop.PostToUiThread([&] {
            delete desktop.Profile;
            delete desktop.Manager;
            desktop.Profile = nullptr;
            desktop.Manager = nullptr;
            destroyed = true;
        });
        auto secondSend = std::async(std::launch::async, [&] {
            try {
                return active.Profile->SendString(target, QStringLiteral("2"), QString());
            } catch (const ETetheringException&) {
                return false;
            }
        });
        desktop.BlockHandler = false;
        desktop.HandlerRelease.release();
        QTRY_VERIFY(destroyed.load());
        QVERIFY(firstSend.get());
        QTRY_VERIFY(secondSend.wait_for(0s) == std::future_status::ready);
        QVERIFY(!secondSend.get());
        QCOMPARE(desktop.ReceivedCount(), std::size_t(1));
        QTRY_COMPARE(active.Manager->RemoteProfiles().Count(), 0);
    }

    void disabledManagerDoesNotListen() {
        TTetheringManager manager;
        UseLoopback(&manager);
        manager.SetEnabled(false);
        QVERIFY(!manager.WaitForListening());
        QCOMPARE(manager.ListeningTcpPort(), quint16(0));
        manager.SetEnabled(true);
        QVERIFY(manager.WaitForListening());
        QVERIFY(manager.ListeningTcpPort() != 0);
    }

    void startsListeningWhenTheEventLoopRuns() {
        TTetheringManager manager;
        UseLoopback(&manager);
        QCOMPARE(manager.ListeningTcpPort(), quint16(0));
        QTRY_VERIFY(manager.ListeningTcpPort() != 0);
    }
};

QTEST_GUILESS_MAIN(TestTetheringManager)
#include "tst_TetheringManager.moc"
