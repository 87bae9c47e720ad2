#pragma once

#include "companion/app/DesktopLink.h"
#include "link/LiveStrokeSender.h"
#include "platform/Forms.h"
#include "scene/uScene.h"
#include "view/SceneView.h"

#include <QHash>
#include <QTimer>

#include <memory>
#include <optional>

class QComboBox;
class QLabel;

// The companion's window: a drawing surface, a toolbar to find and connect to a desktop and to pick
// colours and pen width, and a status line. Whatever is drawn goes to the local scene, and every action
// that scene applies goes to the connected desktop.
class TfrmCompanion : public TForm {
    Q_OBJECT

public:
    // Components, created and owned by the window.
    TPanel* pnlControl;
    QComboBox* cbDesktops;
    TSpeedButton* btnConnect;
    TSpeedButton* btnDisconnect;
    TSpeedButton* btnUnpair;
    TSpeedButton* btnStrokeColor;
    TSpeedButton* btnBackColor;
    QComboBox* cbPenWidth;
    TSpeedButton* btnUndo;
    TSpeedButton* btnClear;
    TSpeedButton* btnFullScreen;
    // The room for drawing; the drawing surface sits in it with the desktop's shape, and what is left
    // around it are plain margins.
    QWidget* pnlSurface;
    TSceneView* viewport;
    TPanel* pnlStatus;
    QLabel* lblStatus;
    TDesktopLink* DesktopLink;

    // The link settings of a window made without any: the program fills them from its command line.
    static TDesktopLinkSettings StartupLinkSettings;

    explicit TfrmCompanion(const TDesktopLinkSettings& LinkSettings = StartupLinkSettings);
    ~TfrmCompanion() override;

    // Event handlers, bound in the constructor.
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void FormKeyDown(QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift);
    void viewportPaint(QObject* Sender, TCanvas& Canvas, const TRectF& ARect);
    void viewportMouseDown(QObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void viewportMouseMove(QObject* Sender, TShiftState Shift, float X, float Y);
    void viewportMouseUp(QObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y);
    void viewportMouseCancel(QObject* Sender);
    void btnConnectClick(QObject* Sender);
    void btnDisconnectClick(QObject* Sender);
    void btnUnpairClick(QObject* Sender);
    void btnStrokeColorClick(QObject* Sender);
    void btnBackColorClick(QObject* Sender);
    void cbPenWidthChange(QObject* Sender);
    void btnUndoClick(QObject* Sender);
    void btnClearClick(QObject* Sender);
    void btnFullScreenClick(QObject* Sender);
    void SceneAction(TSceneAction NewAction);
    void DesktopLinkDesktopsFound(QObject* Sender, const TTetheringManagerInfoList& Desktops);
    void DesktopLinkStatusChange(QObject* Sender, const TLinkStatus& Status);
    void DesktopLinkDesktopName(QObject* Sender, const TTetheringManagerInfo& Desktop, const QString& Name);
    void DesktopLinkDesktopSurface(QObject* Sender, const TTetheringManagerInfo& Desktop,
                                   const TSurfaceSize& Size);
    void DesktopLinkPasswordRequest(QObject* Sender, const TTetheringManagerInfo& Desktop, bool Wrong);
    void DesktopLinkProgressAnswered(QObject* Sender, int Count);
    void DesktopLinkSceneSync(QObject* Sender, const TSceneSync& Sync);
    void DesktopLinkLiveStrokes(QObject* Sender, const std::vector<TLiveStrokeEntry>& Entries);

    // Connects at start, once a desktop that matches Which (a name, an identifier or its start, or an
    // address) is found; the program sets it from --connect.
    static QString StartupConnect;
    // Milliseconds on a monotonic clock, for the stroke in progress; tests set their own.
    void SetClock(std::function<std::int64_t()> NowMs);

    // Read-only views for tests and tools.
    const TScene* Scene() const { return fScene.get(); }
    // The desktop's drawing as this companion shows it, once it has come whole while connected.
    const TScene* DesktopScene() const { return ShowsDesktopDrawing() ? fDesktopScene.get() : nullptr; }
    bool FullScreenMode() const { return fFullScreen.Active(); }
    const TLinkStatus& LinkStatus() const { return fLinkStatus; }
    // The drawing surface size of the desktop connected to, or last asked for, once it told it.
    const std::optional<TSurfaceSize>& DesktopSurface() const { return fDesktopSurface; }
    // The pen as it was picked, which the toolbar shows: the stroke colour and width that the next
    // stroke gets. It reaches the drawing, and the desktop, with that stroke.
    TAlphaColor StrokeColor() const { return fPenColor; }
    std::uint64_t PenWidth() const { return fPenWidth; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildComponents(const TDesktopLinkSettings& LinkSettings);
    // The brushes the drawing's stored actions leave: what its next stroke would be drawn with.
    TSceneBrush DrawingPen() const;
    // Stores the picked pen where the drawing's differs, just before a stroke.
    void StorePen();
    bool ShowsDesktopDrawing() const;
    void ShowOwnDrawing();
    // The stroke being drawn, from point From on, as a stroke in progress over the desktop's drawing.
    void ShowOwnStroke(std::uint32_t From);
    // Gives the drawing surface the desktop's shape in pnlSurface; after the stroke when one is drawn.
    void PlaceViewport();
    // A pointer position on the surface, held to its edges.
    QPointF OnSurface(float X, float Y) const;
    void RepaintScene();
    void Apply(TSceneActionType Kind, std::uint64_t Data = 0);
    // A colour from the colour dialog, or nothing when the user cancels.
    bool PickColor(const QString& Title, TAlphaColor& Color);
    void ShowPen();
    void ShowLinkStatus();
    QString DesktopCaption(const TTetheringManagerInfo& Desktop) const;
    void ShowDesktops();
    // Sends what is due of the stroke being drawn, and sets the timer for what comes due next unless an
    // answer from the desktop comes first.
    void SendLiveStroke();
    void CancelLiveStroke();
    bool ConnectAtStart();

    std::unique_ptr<TScene> fScene;
    // The desktop's drawing as it tells it; shown once it has come whole.
    std::unique_ptr<TScene> fDesktopScene;
    bool fDesktopKnown = false;
    // Strokes of this companion's, finished, that the desktop's drawing does not hold yet: each shown as
    // a stroke in progress under its key.
    struct TPendingStroke {
        std::string Key;
        std::vector<TPointF> Points;
    };
    std::vector<TPendingStroke> fPending;
    std::string fOwnKey;
    std::uint32_t fOwnStrokes = 0;
    // The surface size of the last paint: the size the scene normalises pointer positions by.
    QSize fPaintedSize;
    TFullScreenMode fFullScreen;
    // The last point recorded for the stroke being drawn, in surface coordinates.
    float fLastX = 0.0f;
    float fLastY = 0.0f;
    TAlphaColor fPenColor = 0xFFFFFFFF;
    std::uint64_t fPenWidth = 1;
    TTetheringManagerInfoList fDesktops;
    QHash<QString, QString> fDesktopNames;
    // The access codes typed for desktops, by manager: asked once per desktop while the program runs.
    // Kept in memory only; a code is never written to disk.
    QHash<QString, QString> fAccessCodes;
    TLinkStatus fLinkStatus;
    // The state the log last said.
    TLinkState fLoggedState = TLinkState::lsIdle;
    // The stroke being drawn, as the desktop sees it while it is drawn: an update goes as soon as the
    // one before it is answered.
    TLiveStrokeSender fLive;
    QTimer fLiveTimer;
    std::function<std::int64_t()> fClock;
    // Still to connect to what StartupConnect names.
    QString fConnectAtStart;
    std::optional<TSurfaceSize> fDesktopSurface;
    // The surface waits for the stroke being drawn to end before it changes shape: every point of a
    // stroke is normalised by one size.
    bool fPlaceAfterStroke = false;
};

// The main window of the program, set by the application when it creates the window.
extern TfrmCompanion* frmCompanion;
