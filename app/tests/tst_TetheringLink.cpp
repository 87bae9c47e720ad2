// The desktop's tethering link, end to end in one process: a companion built from the tethering
// library pairs with a real TfrmMain over loopback, connects, and sends scene updates.
#include "app/formMain.h"
#include "app/tests/DesktopTestUtil.h"
#include "link/AppProtocol.h"

#include <QHostInfo>
#include <QLabel>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <future>
#include <semaphore>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Encode(TSceneActionType Kind, std::uint64_t Data = 0, std::vector<TPointF> Points = {}) {
    TMemoryStream stream;
    TScene::ActionToStream(MakeSceneAction(Kind, Data, std::move(Points)), stream);
    return stream.Bytes();
}

const Bytes Diagonal = Encode(saFreehand, 0, {{0.0f, 0.0f}, {1.0f, 1.0f}});

Bytes Concat(Bytes A, const Bytes& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// A search that asks the desktop alone, at its private discovery port on loopback.
TTetheringDiscoveryOptions DesktopSearch(TfrmMain& Desktop) {
    TTetheringDiscoveryOptions options;
    options.TimeoutMs = 300;
    options.UseBroadcast = false;
    options.UseMulticast = false;
    options.Targets.append({QHostAddress(QHostAddress::LocalHost), Desktop.TetheringManager->ListeningDiscoveryPort()});
    return options;
}

// A companion on loopback. Its events run on its own event thread, so the test thread stays free to
// be the desktop's UI thread.
class TCompanion {
public:
    TCompanion() {
        SetUpLoopbackCompanion(fManager, fProfile);
        fProfile.OnResourceReceived = [this](QObject*, const TRemoteResource& AResource) {
            // A companion that leaves the desktop's name unanswered until told to.
            if (HoldName && AResource.Hint() == u"DesktopName"_s)
                fNameRelease.acquire();
            std::lock_guard lock(fMutex);
            if (AResource.Value().DataType() == rtString)
                fStrings.emplace_back(AResource.Hint(), AResource.Value().AsString());
            const TAppMessage message = AppProtocol::Decode(AResource);
            if (message.Kind == TAppMessageKind::amDesktopSurface)
                fSurfaces.push_back(message.Surface);
            fHints.push_back(AResource.Hint());
        };
        fManager.WaitForListening();
    }
    // The handler writes the members below: it must be done with them before they go. Taking the
    // profile off its manager waits for a handler that runs, and none starts after.
    ~TCompanion() {
        ReleaseName();
        fProfile.SetManager(nullptr);
    }

    // Set before pairing: the name's handler waits until ReleaseName.
    std::atomic<bool> HoldName{false};
    void ReleaseName() {
        if (HoldName.exchange(false))
            fNameRelease.release();
    }

    // Refusal: why the desktop refused the connection, if it did.
    bool PairAndConnect(TfrmMain& Desktop, const QString& Password = {}, TTetheringPairError* Error = nullptr,
                        QString* Refusal = nullptr) {
        const TTetheringDiscoveryOptions options = DesktopSearch(Desktop);
        const QString desktopProfile = Desktop.TetheringAppProfile->Identifier();
        return OffUiThread([&] {
            const TTetheringManagerInfoList found = fManager.DiscoverManagers(options);
            if (found.Count() != 1)
                return false;
            const TTetheringPairResult paired = fManager.PairManager(found[0], Password);
            if (Error)
                *Error = paired.Error;
            if (!paired.Succeeded)
                return false;
            fDesktopManager = found[0];
            for (const TTetheringProfileInfo& profile : fManager.RemoteProfiles()) {
                if (profile.ProfileIdentifier == desktopProfile)
                    fDesktopProfile = profile;
            }
            const TTetheringConnectResult connected = fProfile.TryConnect(fDesktopProfile);
            if (Refusal)
                *Refusal = connected.Reason;
            return connected.Connected;
        });
    }
    QString Identifier() const { return fManager.Identifier(); }

    bool SendStream(const QString& Hint, const Bytes& Payload) {
        return OffUiThread([&] {
            TMemoryStream stream(Payload);
            // Left at its end on purpose: the receiver must rewind.
            stream.SetPosition(stream.Size());
            return fProfile.SendStream(fDesktopProfile, Hint, stream);
        });
    }

    bool SendString(const QString& Hint, const QString& Text) {
        return OffUiThread([&] { return fProfile.SendString(fDesktopProfile, Hint, Text); });
    }

    bool UnPair() {
        return OffUiThread([&] { return fManager.UnPairManager(fDesktopManager); });
    }

    // Ends the connection with a goodbye, as a companion's Disconnect does.
    bool Disconnect() {
        return OffUiThread([&] { return fManager.DropConnection(fDesktopManager); });
    }

    std::vector<std::pair<QString, QString>> Strings() {
        std::lock_guard lock(fMutex);
        return fStrings;
    }

    // The surface sizes the desktop told, in order.
    std::vector<TSurfaceSize> Surfaces() {
        std::lock_guard lock(fMutex);
        return fSurfaces;
    }
    std::optional<TSurfaceSize> LastSurface() {
        std::lock_guard lock(fMutex);
        return fSurfaces.empty() ? std::nullopt : std::optional(fSurfaces.back());
    }
    // The hint of everything received, in order.
    std::vector<QString> Hints() {
        std::lock_guard lock(fMutex);
        return fHints;
    }

    TTetheringProfileInfo Profile() const { return fProfile.Info(); }

private:
    TTetheringManager fManager;
    TTetheringAppProfile fProfile;
    TTetheringManagerInfo fDesktopManager;
    TTetheringProfileInfo fDesktopProfile;
    std::mutex fMutex;
    std::vector<std::pair<QString, QString>> fStrings;
    std::vector<TSurfaceSize> fSurfaces;
    std::vector<QString> fHints;
    std::binary_semaphore fNameRelease{0};
};

struct TResourceToSend {
    QString Hint;
    bool AsString = false;
    Bytes Payload;
};

} // namespace

Q_DECLARE_METATYPE(TResourceToSend)
Q_DECLARE_METATYPE(std::vector<TResourceToSend>)
Q_DECLARE_METATYPE(std::vector<TSceneActionType>)

class tst_TetheringLink : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;
    int fPaints = 0;

    std::vector<TSceneActionType> StoredKinds() const {
        std::vector<TSceneActionType> kinds;
        for (std::uint32_t i = 0; i < fForm->Scene()->ActionCount(); ++i)
            kinds.push_back(fForm->Scene()->StoredAction(i).Action);
        return kinds;
    }

    // Lets pending paints happen and says how many there have been.
    int PaintsSoFar() {
        QTest::qWait(20);
        return fPaints;
    }

private Q_SLOTS:
    void init() {
        QVERIFY(OpenLoopbackDesktop(fForm));
        fPaints = 0;
        fForm->viewport->OnPaint = [this](QObject* Sender, TCanvas& Canvas, const TRectF& ARect) {
            ++fPaints;
            fForm->viewportPaint(Sender, Canvas, ARect);
        };
    }

    void cleanup() {
        CloseDesktop(fForm);
        qunsetenv("COMPUTERNAME");
    }

    void resourcesChangeTheSceneAsSent_data() {
        QTest::addColumn<std::vector<TResourceToSend>>("resources");
        QTest::addColumn<std::vector<TSceneActionType>>("stored");
        QTest::addColumn<quint32>("clearColor");
        QTest::addColumn<bool>("repainted");

        const auto stream = [](const QString& Hint, const Bytes& Payload) {
            return TResourceToSend{Hint, false, Payload};
        };
        const auto text = [](const QString& Hint, const QString& Text) {
            const QByteArray utf8 = Text.toUtf8();
            return TResourceToSend{Hint, true, Bytes(utf8.begin(), utf8.end())};
        };
        using Kinds = std::vector<TSceneActionType>;
        const QString hint = u"SceneUpdate"_s;

        QTest::newRow("stroke") << std::vector{stream(hint, Diagonal)} << Kinds{saFreehand} << 0xFF008000u << true;
        QTest::newRow("colours and width")
            << std::vector{stream(hint, Encode(saStrokeColor, 0xFFFF0000)), stream(hint, Encode(saPenWidth, 5)),
                           stream(hint, Encode(saBackColor, 0xFF000080)), stream(hint, Diagonal)}
            << Kinds{saStrokeColor, saPenWidth, saFreehand} << 0xFF000080u << true;
        QTest::newRow("undo drops the last")
            << std::vector{stream(hint, Diagonal), stream(hint, Encode(saFillColor, 1)), stream(hint, Encode(saUndo))}
            << Kinds{saFreehand} << 0xFF008000u << true;
        QTest::newRow("clear empties")
            << std::vector{stream(hint, Encode(saBackColor, 0xFF000000)), stream(hint, Diagonal),
                           stream(hint, Encode(saClear))}
            << Kinds{} << 0xFF008000u << true;
        QTest::newRow("two actions in one stream apply the first")
            << std::vector{stream(hint, Concat(Encode(saStrokeColor, 0xFF00FF00), Diagonal))}
            << Kinds{saStrokeColor} << 0xFF008000u << true;
        QTest::newRow("hint in other case") << std::vector{stream(u"sceneupdate"_s, Diagonal)} << Kinds{}
                                            << 0xFF008000u << false;
        QTest::newRow("hint with trailing blank") << std::vector{stream(u"SceneUpdate "_s, Diagonal)} << Kinds{}
                                                  << 0xFF008000u << false;
        QTest::newRow("start of the hint") << std::vector{stream(u"Scene"_s, Diagonal)} << Kinds{} << 0xFF008000u
                                           << false;
        QTest::newRow("string with the hint") << std::vector{text(hint, u"01000000"_s)} << Kinds{} << 0xFF008000u
                                              << false;
        QTest::newRow("string with another hint") << std::vector{text(u"Hello"_s, u"x"_s)} << Kinds{}
                                                  << 0xFF008000u << false;
        QTest::newRow("empty stream") << std::vector{stream(hint, {})} << Kinds{} << 0xFF008000u << false;
        QTest::newRow("truncated stroke")
            << std::vector{stream(hint, Bytes(Diagonal.begin(), Diagonal.end() - 3))} << Kinds{} << 0xFF008000u
            << false;
        QTest::newRow("short header") << std::vector{stream(hint, Bytes{3, 0, 0, 0, 0xFF})} << Kinds{}
                                      << 0xFF008000u << false;
    }
    void resourcesChangeTheSceneAsSent() {
        QFETCH(std::vector<TResourceToSend>, resources);
        QFETCH(std::vector<TSceneActionType>, stored);
        QFETCH(quint32, clearColor);
        QFETCH(bool, repainted);

        TCompanion companion;
        QVERIFY(companion.PairAndConnect(*fForm));
        const int paintsBefore = PaintsSoFar();
        for (const TResourceToSend& resource : resources) {
            // The acknowledgement comes once the desktop's handler has returned.
            if (resource.AsString)
                QVERIFY(companion.SendString(resource.Hint, QString::fromUtf8(QByteArray(
                                                                reinterpret_cast<const char*>(resource.Payload.data()),
                                                                qsizetype(resource.Payload.size())))));
            else
                QVERIFY(companion.SendStream(resource.Hint, resource.Payload));
        }
        QCOMPARE(StoredKinds(), stored);
        QCOMPARE(fForm->Scene()->ClearColor(), clearColor);
        QCOMPARE(PaintsSoFar() > paintsBefore, repainted);
    }

    // A full drawing refuses strokes with a reason the companion is told, says so in the toolbar, and
    // takes strokes again once an undo has made room; the refused stroke is not half stored.
    void fullDrawingRefusesUntilAnUndo() {
        TCompanion companion;
        QVERIFY(companion.PairAndConnect(*fForm));
        const QString hint = u"SceneUpdate"_s;
        QVERIFY(companion.SendStream(hint, Diagonal));
        fForm->SetSceneMemory(2 * fForm->Scene()->StoredBytes());
        QVERIFY(companion.SendStream(hint, Diagonal));
        QVERIFY(!fForm->DrawingFull());

        QVERIFY2(!companion.SendStream(hint, Diagonal), "a stroke past the limit is acknowledged as refused");
        QVERIFY(fForm->DrawingFull());
        QVERIFY(fForm->lblStatus->text().contains(u"the drawing is full"_s));
        QCOMPARE(StoredKinds(), (std::vector{saFreehand, saFreehand}));
        QVERIFY2(companion.SendStream(hint, Encode(saBackColor, 0xFF000000)), "what stores nothing still applies");

        QVERIFY(companion.SendStream(hint, Encode(saUndo)));
        QVERIFY(!fForm->DrawingFull());
        QVERIFY(!fForm->lblStatus->text().contains(u"full"_s));
        QVERIFY2(companion.SendStream(hint, Diagonal), "the same stroke sent again is taken, not seen as a repeat");
        QCOMPARE(StoredKinds(), (std::vector{saFreehand, saFreehand}));
    }

    void strokeShowsInTheSurfacePixels() {
        TCompanion companion;
        QVERIFY(companion.PairAndConnect(*fForm));
        QVERIFY(companion.SendStream(u"SceneUpdate"_s, Encode(saPenWidth, 6)));
        QVERIFY(companion.SendStream(u"SceneUpdate"_s, Encode(saFreehand, 0, {{0.0f, 0.5f}, {1.0f, 0.5f}})));
        const QImage shown = fForm->viewport->grab().toImage();
        const int middle = fForm->viewport->height() / 2;
        QCOMPARE(shown.pixel(320, middle), 0xFFFFFFFFu);
        QCOMPARE(shown.pixel(320, middle - 10), 0xFF008000u);
        QCOMPARE(shown.pixel(5, 5), 0xFF008000u);
    }

    void connectingCompanionLearnsTheDesktopName_data() {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("COMPUTERNAME set") << true << u"Studio PC"_s << u"Studio PC"_s;
        QTest::newRow("COMPUTERNAME set but empty") << true << QString() << QString();
        QTest::newRow("COMPUTERNAME unset: host name") << false << QString() << QHostInfo::localHostName();
    }
    void connectingCompanionLearnsTheDesktopName() {
        QFETCH(bool, set);
        QFETCH(QString, value);
        QFETCH(QString, expected);
        if (set)
            qputenv("COMPUTERNAME", value.toUtf8());
        else
            qunsetenv("COMPUTERNAME");

        TCompanion first;
        QVERIFY(first.PairAndConnect(*fForm));
        using Strings = std::vector<std::pair<QString, QString>>;
        QTRY_COMPARE(first.Strings(), (Strings{{u"DesktopName"_s, expected}}));

        // A second companion gets the name too, and the first does not get it again.
        TCompanion second;
        QVERIFY(second.PairAndConnect(*fForm));
        QTRY_COMPARE(second.Strings(), (Strings{{u"DesktopName"_s, expected}}));
        QTest::qWait(50);
        QCOMPARE(first.Strings().size(), 1u);
    }

    // Companions that never answer the desktop's name hold back no other companion's: with a request
    // time far longer than the test's patience, the new companion's name could only come in time if it
    // waited on none of theirs.
    void desktopNameWaitsOnNoOtherCompanion() {
        TTetheringTimeouts patient = fForm->TetheringManager->Timeouts();
        patient.RequestMs = 10 * 60 * 1000;
        fForm->TetheringManager->SetTimeouts(patient);
        QVERIFY(fForm->TetheringManager->WaitForListening());
        std::vector<std::unique_ptr<TCompanion>> silent;
        for (int i = 0; i < 3; ++i) {
            silent.push_back(std::make_unique<TCompanion>());
            silent.back()->HoldName = true;
            QVERIFY(silent.back()->PairAndConnect(*fForm));
        }
        TCompanion fresh;
        QVERIFY(fresh.PairAndConnect(*fForm));
        using Strings = std::vector<std::pair<QString, QString>>;
        QTRY_COMPARE_WITH_TIMEOUT(fresh.Strings(), (Strings{{u"DesktopName"_s, TfrmMain::DesktopName()}}), 60000);
        // The silent ones get theirs too once they answer, and then their surface sizes.
        for (const std::unique_ptr<TCompanion>& companion : silent)
            companion->ReleaseName();
        for (const std::unique_ptr<TCompanion>& companion : silent) {
            QTRY_COMPARE(companion->Strings(), (Strings{{u"DesktopName"_s, TfrmMain::DesktopName()}}));
            QTRY_VERIFY(companion->LastSurface().has_value());
            QCOMPARE(companion->Hints().front(), u"DesktopName"_s);
        }
    }

    // Each companion is told the drawing's size after the name, once: the drawing keeps it whatever
    // the window does (resized, full screen entered and left), and one connecting later hears the same.
    void companionsHearTheDrawingsSizeOnce() {
        TCompanion companion;
        QVERIFY(companion.PairAndConnect(*fForm));
        QTRY_COMPARE(companion.LastSurface(), (std::optional(TSurfaceSize{640, 431})));
        // Then the drawing, whole.
        QTRY_COMPARE(companion.Hints(), (std::vector{u"DesktopName"_s, u"DesktopSurface"_s, u"SceneSync"_s}));

        fForm->resize(800, 349);
        std::uint16_t escape = vkEscape;
        char16_t none = 0;
        fForm->btnFullScreenClick(fForm->btnFullScreen);
        QTRY_VERIFY(fForm->isMaximized() && fForm->viewport->geometry() == fForm->rect());
        fForm->FormKeyDown(fForm.get(), escape, none, {});
        QTest::qWait(300);
        QCOMPARE(companion.Surfaces(), (std::vector{TSurfaceSize{640, 431}}));

        TCompanion later;
        QVERIFY(later.PairAndConnect(*fForm));
        QTRY_COMPARE(later.Surfaces(), (std::vector{TSurfaceSize{640, 431}}));
        QCOMPARE(companion.Surfaces().size(), 1u);
    }

    // Beside "Full Screen": the desktop's name and how many companions are connected, as they come and go.
    void statusCountsConnectedCompanions() {
        qputenv("COMPUTERNAME", "Meeting room");
        TfrmMain form;
        form.TetheringManager->SetListenAddress(QHostAddress::LocalHost);
        form.TetheringManager->SetDiscoveryPort(0);
        form.Create();
        form.show();
        QVERIFY(form.TetheringManager->WaitForListening());
        QLabel* status = form.lblStatus;
        QCOMPARE(status->text(), u"Meeting room · no one connected"_s);

        TCompanion first;
        QVERIFY(first.PairAndConnect(form));
        QTRY_COMPARE(status->text(), u"Meeting room · 1 person connected"_s);
        {
            TCompanion second;
            QVERIFY(second.PairAndConnect(form));
            QTRY_COMPARE(status->text(), u"Meeting room · 2 people connected"_s);
            QVERIFY(second.UnPair());
            QTRY_COMPARE(status->text(), u"Meeting room · 1 person connected"_s);
            QVERIFY(second.PairAndConnect(form));
            QTRY_COMPARE(form.ConnectedCompanions(), 2);
        } // shut down and gone
        QTRY_COMPARE(status->text(), u"Meeting room · 1 person connected"_s);
        QVERIFY(first.Disconnect());
        QTRY_COMPARE(status->text(), u"Meeting room · no one connected"_s);
    }

    // A companion past the room is refused at its connection with the reason, and counted as turned
    // away; one the person at the desktop removed loses its connection and is refused until the
    // drawing page's next new address; its place goes to the next.
    void roomRefusesCompanionsPastItAndRemoved() {
        TfrmMain form;
        form.TetheringManager->SetListenAddress(QHostAddress::LocalHost);
        form.TetheringManager->SetDiscoveryPort(0);
        form.Create();
        form.Host().SetRoomSize(1);
        form.show();
        QVERIFY(form.TetheringManager->WaitForListening());

        TCompanion first;
        QVERIFY(first.PairAndConnect(form));
        QTRY_COMPARE(form.ConnectedCompanions(), 1);
        TCompanion second;
        QString refusal;
        QVERIFY(!second.PairAndConnect(form, {}, nullptr, &refusal));
        QCOMPARE(refusal, u"This desktop is full: 1 person is drawing"_s);
        QTRY_VERIFY(form.lblStatus->text().contains(u"1 turned away"_s));

        form.Host().Remove(first.Identifier().toStdString());
        QTRY_COMPARE(form.ConnectedCompanions(), 0);
        QVERIFY(!first.PairAndConnect(form, {}, nullptr, &refusal));
        QCOMPARE(refusal, u"The person at the desktop removed you from this drawing"_s);
        QVERIFY(second.PairAndConnect(form, {}, nullptr, &refusal));
        QTRY_COMPARE(form.ConnectedCompanions(), 1);
    }

    // With an access code, only a companion that knows it pairs; the toolbar says that one is needed,
    // and companions see the desktop's name before they connect.
    void accessCodeGuardsPairing_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("given");
        QTest::addColumn<int>("error");
        QTest::newRow("no code") << QString() << QString() << int(peNone);
        QTest::newRow("code, none given") << u"4711"_s << QString() << int(pePasswordRequired);
        QTest::newRow("code, wrong one") << u"4711"_s << u"1147"_s << int(peWrongPassword);
        QTest::newRow("code, right one") << u"4711"_s << u"4711"_s << int(peNone);
    }

    void accessCodeGuardsPairing() {
        QFETCH(QString, code);
        QFETCH(QString, given);
        QFETCH(int, error);
        fForm->SetAccessCode(code);
        QCOMPARE(fForm->lblStatus->text().contains(u"access code"_s), !code.isEmpty());
        TCompanion companion;
        TTetheringPairError got = peNone;
        QCOMPARE(companion.PairAndConnect(*fForm, given, &got), error == peNone);
        QCOMPARE(int(got), error);
        if (error == peNone)
            QTRY_COMPARE(fForm->ConnectedCompanions(), 1);
        TTetheringManager searcher;
        searcher.SetListenAddress(QHostAddress::LocalHost);
        searcher.SetDiscoverable(false);
        QVERIFY(searcher.WaitForListening());
        const TTetheringManagerInfoList found = OffUiThread([&] { return searcher.DiscoverManagers(DesktopSearch(*fForm)); });
        QCOMPARE(found.Count(), 1);
        QCOMPARE(found[0].DisplayName, TfrmMain::DesktopName());
        QCOMPARE(found[0].ManagerText, u"TetheringManager"_s);
    }

    // An unpair takes the companion's own drawing with it, never anyone else's; with nothing left of
    // anyone, the background starts over as well.
    void unpairClearsTheCompanionsOwnDrawing() {
        TCompanion drawing;
        QVERIFY(drawing.PairAndConnect(*fForm));
        QVERIFY(drawing.SendStream(u"SceneUpdate"_s, Encode(saBackColor, 0xFF101010)));
        QVERIFY(drawing.SendStream(u"SceneUpdate"_s, Diagonal));

        TCompanion silent;
        QVERIFY(silent.PairAndConnect(*fForm));
        QCOMPARE(fForm->Scene()->ActionCount(), 1u);
        QVERIFY(silent.UnPair());
        QTRY_COMPARE(fForm->ConnectedCompanions(), 1);
        QCOMPARE(fForm->Scene()->ActionCount(), 1u);
        QCOMPARE(fForm->Scene()->ClearColor(), 0xFF101010u);

        const int paintsBefore = PaintsSoFar();
        QVERIFY(drawing.UnPair());
        QTRY_COMPARE(fForm->Scene()->ActionCount(), 0u);
        QCOMPARE(fForm->Scene()->ClearColor(), 0xFF008000u);
        QVERIFY(PaintsSoFar() > paintsBefore);
    }

    void droppedCompanionLeavesTheDrawing() {
        {
            TCompanion leaving;
            QVERIFY(leaving.PairAndConnect(*fForm));
            QVERIFY(leaving.SendStream(u"SceneUpdate"_s, Diagonal));
        } // shut down and gone
        QTest::qWait(300);
        QCOMPARE(StoredKinds(), std::vector<TSceneActionType>{saFreehand});
    }

    void windowClosingWithACompanionAttachedIsClean() {
        TCompanion companion;
        QVERIFY(companion.PairAndConnect(*fForm));
        QVERIFY(companion.SendStream(u"SceneUpdate"_s, Diagonal));
        fForm.reset();
        frmMain = nullptr;
        // The companion finds the desktop gone rather than hanging.
        bool delivered = true;
        try {
            delivered = companion.SendStream(u"SceneUpdate"_s, Diagonal);
        } catch (const ETetheringException&) {
            delivered = false;
        }
        QVERIFY(!delivered);
    }
};

QTEST_MAIN(tst_TetheringLink)
#include "tst_TetheringLink.moc"
