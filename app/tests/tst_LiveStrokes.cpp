// Strokes in progress on the desktop, end to end in one process: companion sessions on loopback draw on
// a real TfrmMain, which shows each stroke while it is drawn and drops it when it is finished,
// cancelled, abandoned or left silent.
#include "app/formMain.h"
#include "app/tests/DesktopTestUtil.h"
#include "link/CompanionSession.h"

#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// A companion as the drawing programs have it, on loopback.
class TLiveCompanion {
public:
    TLiveCompanion() : fSession(Settings()) {}

    bool Open(TfrmMain& Desktop) {
        const TTetheringManagerInfo desktop{Desktop.TetheringManager->Identifier(), u"TetheringManager"_s,
                                            QHostAddress(QHostAddress::LocalHost),
                                            Desktop.TetheringManager->ListeningTcpPort()};
        const TSessionResult opened = OffUiThread([&] { return fSession.Open(desktop); });
        if (!opened.Ok())
            qWarning() << "open failed:" << int(opened.Error) << opened.Detail;
        return opened.Ok();
    }

    // Sends and waits until the desktop has handled it.
    bool Progress(std::uint32_t Stroke, std::uint32_t First, std::vector<TPointF> Points) {
        return Raw(AppProtocol::EncodeStrokeProgress({Stroke, spPoints, First, std::move(Points)}));
    }
    bool Cancel(std::uint32_t Stroke) { return Raw(AppProtocol::EncodeStrokeProgress({Stroke, spCancel, 0, {}})); }
    bool Finish(std::vector<TPointF> Points) { return Apply(MakeSceneAction(saFreehand, 0, std::move(Points))); }
    bool Apply(const TSceneAction& Action) {
        return OffUiThread([&] { return fSession.SendAction(Action).Ok() && fSession.Flush().Ok(); });
    }
    // Any payload under the stroke-progress hint, well formed or not.
    bool Raw(const QByteArray& Payload, bool AsString = false) {
        return OffUiThread([&] {
            if (AsString)
                return fSession.Profile().SendString(fSession.DesktopProfile(), AppProtocol::StrokeProgressHint,
                                                     QString::fromLatin1(Payload));
            TMemoryStream stream(std::span(reinterpret_cast<const std::uint8_t*>(Payload.constData()),
                                           static_cast<std::size_t>(Payload.size())));
            return fSession.Profile().SendStream(fSession.DesktopProfile(), AppProtocol::StrokeProgressHint, stream);
        });
    }
    bool Unpair() {
        return OffUiThread([&] { return fSession.Unpair().Ok(); });
    }
    void Close() {
        OffUiThread([&] {
            fSession.Close();
            return true;
        });
    }

    std::string Identifier() const { return const_cast<TCompanionSession&>(fSession).Manager().Identifier().toStdString(); }

private:
    static TCompanionSettings Settings() {
        TCompanionSettings settings;
        settings.ListenAddress = QHostAddress::LocalHost;
        return settings;
    }

    TCompanionSession fSession;
};

const std::vector<TPointF> Start = {{0.1f, 0.5f}, {0.5f, 0.5f}};
const std::vector<TPointF> More = {{0.5f, 0.2f}, {0.9f, 0.2f}};

QByteArray Header(std::uint32_t Stroke, std::uint32_t Op, std::uint32_t First, std::uint32_t Count) {
    return AppProtocol::EncodeStrokeProgress({Stroke, spPoints, First, {}}).left(4) +
           AppProtocol::EncodeStrokeProgress({Op, spPoints, First, {}}).left(4) +
           AppProtocol::EncodeStrokeProgress({First, spPoints, 0, {}}).left(4) +
           AppProtocol::EncodeStrokeProgress({Count, spPoints, 0, {}}).left(4);
}

// The largest difference of any channel of any pixel; -1 when the sizes differ.
int MaxChannelDifference(const QImage& A, const QImage& B) {
    if (A.size() != B.size())
        return -1;
    int most = 0;
    for (int y = 0; y < A.height(); ++y) {
        for (int x = 0; x < A.width(); ++x) {
            const QRgb a = A.pixel(x, y);
            const QRgb b = B.pixel(x, y);
            for (int shift : {0, 8, 16, 24})
                most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
        }
    }
    return most;
}

} // namespace

Q_DECLARE_METATYPE(std::vector<TPointF>)

class tst_LiveStrokes : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TfrmMain> fForm;
    std::int64_t fNow = 1000;

    std::vector<TPointF> LivePoints(const TLiveCompanion& Companion) const {
        const auto& strokes = fForm->viewport->LiveStrokes().Strokes();
        const auto it = strokes.find(Companion.Identifier());
        return it == strokes.end() ? std::vector<TPointF>{} : it->second.Points;
    }

    QImage Shown() const { return fForm->viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

private Q_SLOTS:
    void init() {
        fNow = 1000;
        QVERIFY(OpenLoopbackDesktop(fForm, [this](TfrmMain& Form) { Form.viewport->SetClock([this] { return fNow; }); }));
    }

    void cleanup() { CloseDesktop(fForm); }

    // Drawn while in progress with the pen the stored actions leave, and the finished stroke takes its
    // place pixel for pixel: the picture does not change when the pen lifts.
    void aStrokeShowsWhileDrawnAndStaysWhenFinished() {
        TLiveCompanion companion;
        QVERIFY(companion.Open(*fForm));
        QVERIFY(companion.Apply(MakeSceneAction(saPenWidth, 9)));
        const QImage empty = Shown();

        QVERIFY(companion.Progress(7, 0, Start));
        QCOMPARE(LivePoints(companion), Start);
        const QImage started = Shown();
        QVERIFY(started != empty);
        QVERIFY(companion.Progress(7, 2, More));
        std::vector<TPointF> all = Start;
        all.insert(all.end(), More.begin(), More.end());
        QCOMPARE(LivePoints(companion), all);
        const QImage drawn = Shown();
        QVERIFY(drawn != started);
        QCOMPARE(fForm->Scene()->ActionCount(), 1u); // the pen width only

        QVERIFY(companion.Finish(all));
        QVERIFY(fForm->viewport->LiveStrokes().Empty());
        QCOMPARE(fForm->Scene()->ActionCount(), 2u);
        QCOMPARE(Shown(), drawn);
    }

    // Each update repaints only the box around its new segments; what the screen then holds, those
    // boxes painted one after another, is what a repaint of everything shows.
    void partialRepaintsMatchAFullOne() {
        TLiveCompanion companion;
        QVERIFY(companion.Open(*fForm));
        QVERIFY(companion.Apply(MakeSceneAction(saPenWidth, 5)));
        QVERIFY(companion.Apply(MakeSceneAction(saStrokeColor, 0x80FF4000)));
        QTest::qWait(20);
        QImage screen = Shown();
        std::vector<QRegion> painted;
        fForm->viewport->OnPainted = [&](std::int64_t, const QRegion& Region) { painted.push_back(Region); };
        for (int i = 0; i < 40; ++i) {
            const TPointF p{0.1f + 0.02f * float(i), 0.5f + 0.3f * std::sin(float(i) / 4)};
            QVERIFY(companion.Progress(3, std::uint32_t(i), {p}));
            QTest::qWait(1);
            // Nothing has changed since those paints: painting their areas again gives what they gave.
            for (const QRegion& region : std::exchange(painted, {})) {
                QVERIFY(region.boundingRect() != fForm->viewport->rect() || i == 0);
                fForm->viewport->render(&screen, region.boundingRect().topLeft(), region);
            }
        }
        fForm->viewport->OnPainted = nullptr;
        // The raster engine's antialiasing of a line cut by a clip differs from the uncut line's by a
        // unit or so at the edges; a stale area would differ by the whole stroke.
        QVERIFY(MaxChannelDifference(screen, Shown()) <= 2);
    }

    void whatEndsAStrokeInProgress_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("cancel") << u"cancel"_s << true;
        QTest::newRow("cancel of another stroke") << u"cancel other"_s << false;
        QTest::newRow("a new stroke replaces it") << u"new stroke"_s << true;
        QTest::newRow("unpair") << u"unpair"_s << true;
        QTest::newRow("disconnect") << u"disconnect"_s << true;
        QTest::newRow("another companion unpairs") << u"other unpairs"_s << false;
        QTest::newRow("another companion finishes a stroke") << u"other finishes"_s << false;
        QTest::newRow("silent for the idle time") << u"idle"_s << true;
        QTest::newRow("still, but saying so") << u"keep alive"_s << false;
        QTest::newRow("a clear from its companion") << u"clear"_s << true;
    }
    void whatEndsAStrokeInProgress() {
        QFETCH(QString, how);
        QFETCH(bool, dropped);
        TLiveCompanion companion;
        TLiveCompanion other;
        QVERIFY(companion.Open(*fForm));
        QVERIFY(other.Open(*fForm));
        QVERIFY(companion.Progress(5, 0, Start));
        QVERIFY(other.Progress(5, 0, More));

        if (how == u"cancel"_s)
            QVERIFY(companion.Cancel(5));
        else if (how == u"cancel other"_s)
            QVERIFY(companion.Cancel(6));
        else if (how == u"new stroke"_s)
            QVERIFY(companion.Progress(6, 0, {}));
        else if (how == u"unpair"_s)
            QVERIFY(companion.Unpair());
        else if (how == u"disconnect"_s)
            companion.Close();
        else if (how == u"other unpairs"_s)
            QVERIFY(other.Unpair());
        else if (how == u"other finishes"_s)
            QVERIFY(other.Finish(More));
        else if (how == u"idle"_s || how == u"keep alive"_s) {
            fNow += TLiveStrokes::IdleTimeoutMs - 1;
            if (how == u"keep alive"_s)
                QVERIFY(companion.Progress(5, 2, {}));
            fNow += 1;
            fForm->viewport->ExpireLiveStrokes();
        } else if (how == u"clear"_s)
            QVERIFY(companion.Apply(MakeSceneAction(saClear)));
        QTRY_COMPARE(LivePoints(companion).empty(), dropped);
        if (how != u"new stroke"_s && !dropped)
            QCOMPARE(LivePoints(companion), Start);
        // Nothing in progress ever enters the drawing.
        QCOMPARE(fForm->Scene()->ActionCount(), how == u"other finishes"_s ? 1u : 0u);
    }

    void badUpdatesChangeNothing_data() {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("asString");
        const QByteArray good = AppProtocol::EncodeStrokeProgress({9, spPoints, 0, More});
        QTest::newRow("stroke 0") << AppProtocol::EncodeStrokeProgress({0, spPoints, 0, More}) << false;
        QTest::newRow("unknown operation") << Header(9, 7, 0, 0) << false;
        QTest::newRow("shorter than its header") << good.left(15) << false;
        QTest::newRow("fewer points than announced") << good.chopped(1) << false;
        QTest::newRow("more bytes than announced") << good + QByteArray(8, '\0') << false;
        QTest::newRow("a huge count") << Header(9, spPoints, 0, 0xFFFFFFFF) << false;
        QTest::newRow("cancel with points") << Header(9, spCancel, 0, 1) + QByteArray(8, '\0') << false;
        QTest::newRow("a gap") << AppProtocol::EncodeStrokeProgress({1, spPoints, 5, More}) << false;
        QTest::newRow("an unknown stroke") << AppProtocol::EncodeStrokeProgress({9, spPoints, 2, More}) << false;
        QTest::newRow("sent as a string") << good << true;
    }
    void badUpdatesChangeNothing() {
        QFETCH(QByteArray, payload);
        QFETCH(bool, asString);
        TLiveCompanion companion;
        QVERIFY(companion.Open(*fForm));
        QVERIFY(companion.Progress(1, 0, Start));
        QVERIFY(companion.Raw(payload, asString));
        QCOMPARE(LivePoints(companion), Start);
        QCOMPARE(fForm->Scene()->ActionCount(), 0u);
        // The connection is still good for the next update.
        QVERIFY(companion.Progress(1, 2, More));
        QCOMPARE(LivePoints(companion).size(), 4u);
    }

    void nonFinitePointsAreHeldButNotDrawn() {
        TLiveCompanion companion;
        QVERIFY(companion.Open(*fForm));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        QVERIFY(companion.Progress(2, 0, {{0.1f, 0.1f}, {nan, 0.5f}, {0.5f, inf}, {0.9f, 0.9f}}));
        QCOMPARE(LivePoints(companion).size(), 4u);
        // Every segment has a non-finite end: nothing to draw, and nothing else is disturbed.
        fForm->viewport->SceneChanged();
        QTest::qWait(20);
        const QImage shown = Shown();
        QCOMPARE(shown.pixel(shown.width() / 2, shown.height() / 2), 0xFF008000u);
        QCOMPARE(shown.pixel(3, 3), 0xFF008000u);
    }
};

QTEST_MAIN(tst_LiveStrokes)
#include "tst_LiveStrokes.moc"
