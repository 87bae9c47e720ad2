#include "companion/app/formCompanion.h"

#include "companion/app/Letterbox.h"
#include "link/HostPort.h"
#include "tethering/TetheringSafeText.h"

#include <QColorDialog>
#include <QLoggingCategory>
#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

using namespace Qt::StringLiterals;

// Each change of the connection's state, in the words of the status line, on standard error:
// QT_LOGGING_RULES="zelvane.companion.link.info=false" silences it.
Q_LOGGING_CATEGORY(lcLinkState, "zelvane.companion.link", QtInfoMsg)

TfrmCompanion* frmCompanion = nullptr;
TDesktopLinkSettings TfrmCompanion::StartupLinkSettings;
QString TfrmCompanion::StartupConnect;

namespace {

// Pen widths offered, in canvas units.
constexpr std::uint64_t PenWidths[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32};

// What a render starts each pass with, until the drawing says otherwise.

QIcon Swatch(TAlphaColor Color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setPen(QColor(0x60, 0x60, 0x60));
    painter.setBrush(QColor::fromRgba(Color));
    painter.drawRect(0, 0, 15, 15);
    return QIcon(pixmap);
}

} // namespace

TfrmCompanion::TfrmCompanion(const TDesktopLinkSettings& LinkSettings) {
    BuildComponents(LinkSettings);
}

TfrmCompanion::~TfrmCompanion() {
    Destroy();
    // The link goes first, while the window still stands: closing it says goodbye to the desktop,
    // which keeps the drawing.
    delete DesktopLink;
    DesktopLink = nullptr;
}

// The window's layout: a 49-high toolbar, the drawing surface, and a status line at the bottom.
void TfrmCompanion::BuildComponents(const TDesktopLinkSettings& LinkSettings) {
    SetCaption(u"Zelvane Companion"_s);
    resize(900, 600);

    pnlControl = new TPanel(this);
    pnlControl->setObjectName(u"pnlControl"_s);
    pnlControl->setFixedHeight(49);

    cbDesktops = new QComboBox(pnlControl);
    cbDesktops->setObjectName(u"cbDesktops"_s);
    // Wide enough for a desktop's name and its address; the list that drops down shows them whole.
    cbDesktops->setMinimumWidth(240);
    cbDesktops->view()->setMinimumWidth(360);
    cbDesktops->view()->setTextElideMode(Qt::ElideNone);
    cbDesktops->setFocusPolicy(Qt::NoFocus);
    cbDesktops->setPlaceholderText(u"Looking for desktops…"_s);

    const auto button = [this](const char* Name, const QString& Text) {
        auto* result = new TSpeedButton(pnlControl);
        result->setObjectName(QString::fromLatin1(Name));
        result->setText(Text);
        result->setFixedHeight(49);
        return result;
    };
    btnConnect = button("btnConnect", u"Connect"_s);
    btnDisconnect = button("btnDisconnect", u"Disconnect"_s);
    btnUnpair = button("btnUnpair", u"Unpair"_s);
    btnStrokeColor = button("btnStrokeColor", u"Colour"_s);
    btnStrokeColor->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnBackColor = button("btnBackColor", u"Background"_s);
    btnBackColor->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    btnUndo = button("btnUndo", u"Undo"_s);
    btnClear = button("btnClear", u"Clear"_s);
    btnFullScreen = button("btnFullScreen", u"Full Screen"_s);

    cbPenWidth = new QComboBox(pnlControl);
    cbPenWidth->setObjectName(u"cbPenWidth"_s);
    cbPenWidth->setFocusPolicy(Qt::NoFocus);
    for (std::uint64_t width : PenWidths)
        cbPenWidth->addItem(u"Width %1"_s.arg(width), QVariant::fromValue(static_cast<qulonglong>(width)));

    auto* toolbar = new QHBoxLayout(pnlControl);
    toolbar->setContentsMargins(6, 0, 6, 0);
    toolbar->setSpacing(2);
    toolbar->addWidget(cbDesktops);
    toolbar->addWidget(btnConnect);
    toolbar->addWidget(btnDisconnect);
    toolbar->addWidget(btnUnpair);
    toolbar->addSpacing(12);
    toolbar->addWidget(btnStrokeColor);
    toolbar->addWidget(cbPenWidth);
    toolbar->addWidget(btnBackColor);
    toolbar->addSpacing(12);
    toolbar->addWidget(btnUndo);
    toolbar->addWidget(btnClear);
    toolbar->addStretch();
    toolbar->addWidget(btnFullScreen);

    // No layout: PlaceViewport puts the surface where it belongs whenever the room changes.
    pnlSurface = new QWidget(this);
    pnlSurface->setObjectName(u"pnlSurface"_s);
    pnlSurface->setBackgroundRole(QPalette::Mid);
    pnlSurface->setAutoFillBackground(true);
    pnlSurface->installEventFilter(this);

    viewport = new TSceneView(pnlSurface);
    viewport->setObjectName(u"viewport"_s);

    pnlStatus = new TPanel(this);
    pnlStatus->setObjectName(u"pnlStatus"_s);
    pnlStatus->setFixedHeight(24);
    lblStatus = new QLabel(pnlStatus);
    lblStatus->setObjectName(u"lblStatus"_s);
    auto* statusLine = new QHBoxLayout(pnlStatus);
    statusLine->setContentsMargins(6, 0, 6, 0);
    statusLine->addWidget(lblStatus);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlControl);
    layout->addWidget(pnlSurface, 1);
    layout->addWidget(pnlStatus);

    fClock = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    fLiveTimer.setSingleShot(true);
    fLiveTimer.callOnTimeout(this, [this] { SendLiveStroke(); });

    DesktopLink = new TDesktopLink(LinkSettings, this);
    DesktopLink->setObjectName(u"DesktopLink"_s);

    OnCreate = [this](QObject* Sender) { FormCreate(Sender); };
    OnDestroy = [this](QObject* Sender) { FormDestroy(Sender); };
    OnKeyDown = [this](QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift) {
        FormKeyDown(Sender, Key, KeyChar, Shift);
    };
    viewport->OnPaint = [this](QObject* Sender, TCanvas& Canvas, const TRectF& ARect) {
        viewportPaint(Sender, Canvas, ARect);
    };
    viewport->OnMouseDown = [this](QObject* Sender, TMouseButton Button, TShiftState Shift, float X,
                                   float Y) { viewportMouseDown(Sender, Button, Shift, X, Y); };
    viewport->OnMouseMove = [this](QObject* Sender, TShiftState Shift, float X, float Y) {
        viewportMouseMove(Sender, Shift, X, Y);
    };
    viewport->OnMouseUp = [this](QObject* Sender, TMouseButton Button, TShiftState Shift, float X, float Y) {
        viewportMouseUp(Sender, Button, Shift, X, Y);
    };
    viewport->OnMouseCancel = [this](QObject* Sender) { viewportMouseCancel(Sender); };
    btnConnect->OnClick = [this](QObject* Sender) { btnConnectClick(Sender); };
    btnDisconnect->OnClick = [this](QObject* Sender) { btnDisconnectClick(Sender); };
    btnUnpair->OnClick = [this](QObject* Sender) { btnUnpairClick(Sender); };
    btnStrokeColor->OnClick = [this](QObject* Sender) { btnStrokeColorClick(Sender); };
    btnBackColor->OnClick = [this](QObject* Sender) { btnBackColorClick(Sender); };
    btnUndo->OnClick = [this](QObject* Sender) { btnUndoClick(Sender); };
    btnClear->OnClick = [this](QObject* Sender) { btnClearClick(Sender); };
    btnFullScreen->OnClick = [this](QObject* Sender) { btnFullScreenClick(Sender); };
    // Only a choice the user makes is an action; the window setting the box to match the drawing is not.
    connect(cbPenWidth, &QComboBox::activated, this, [this] { cbPenWidthChange(cbPenWidth); });
    connect(cbDesktops, &QComboBox::currentIndexChanged, this, [this] { ShowLinkStatus(); });
    DesktopLink->OnDesktopsFound = [this](QObject* Sender, const TTetheringManagerInfoList& Desktops) {
        DesktopLinkDesktopsFound(Sender, Desktops);
    };
    DesktopLink->OnStatusChange = [this](QObject* Sender, const TLinkStatus& Status) {
        DesktopLinkStatusChange(Sender, Status);
    };
    DesktopLink->OnDesktopName = [this](QObject* Sender, const TTetheringManagerInfo& Desktop,
                                        const QString& Name) {
        DesktopLinkDesktopName(Sender, Desktop, Name);
    };
    DesktopLink->OnPasswordRequest = [this](QObject* Sender, const TTetheringManagerInfo& Desktop, bool Wrong) {
        DesktopLinkPasswordRequest(Sender, Desktop, Wrong);
    };
    DesktopLink->OnDesktopSurface = [this](QObject* Sender, const TTetheringManagerInfo& Desktop,
                                           const TSurfaceSize& Size) {
        DesktopLinkDesktopSurface(Sender, Desktop, Size);
    };
    DesktopLink->OnProgressAnswered = [this](QObject* Sender, int Count) {
        DesktopLinkProgressAnswered(Sender, Count);
    };
    DesktopLink->OnSceneSync = [this](QObject* Sender, const TSceneSync& Sync) { DesktopLinkSceneSync(Sender, Sync); };
    DesktopLink->OnLiveStrokes = [this](QObject* Sender, const std::vector<TLiveStrokeEntry>& Entries) {
        DesktopLinkLiveStrokes(Sender, Entries);
    };
}

bool TfrmCompanion::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == pnlSurface && Event->type() == QEvent::Resize)
        PlaceViewport();
    return TForm::eventFilter(Watched, Event);
}

void TfrmCompanion::PlaceViewport() {
    if (fScene && fScene->Constructing()) {
        fPlaceAfterStroke = true;
        return;
    }
    fPlaceAfterStroke = false;
    viewport->setGeometry(LetterboxRect(pnlSurface->size(), fDesktopSurface));
}

// The surface takes the shape of the desktop it draws on; a desktop that never tells its size (one
// built before it could) gets the whole room, as before.
void TfrmCompanion::DesktopLinkDesktopSurface(QObject*, const TTetheringManagerInfo& Desktop,
                                              const TSurfaceSize& Size) {
    if (Desktop.ManagerIdentifier != fLinkStatus.Desktop.ManagerIdentifier || fDesktopSurface == Size)
        return;
    fDesktopSurface = Size;
    // The drawing has the desktop's size: shown at any other, its line widths scale with it.
    viewport->SetDrawingSize(QSize(int(Size.Width), int(Size.Height)));
    PlaceViewport();
}

// ------------------------------------------------------------------------- the desktop's drawing

bool TfrmCompanion::ShowsDesktopDrawing() const {
    return fDesktopKnown && fLinkStatus.State == TLinkState::lsConnected;
}

// The desktop's drawing, everyone's: shown once it has come whole, while connected. What this
// companion drew shows at once over it, as a stroke in progress, until the desktop's drawing holds it.
void TfrmCompanion::DesktopLinkSceneSync(QObject*, const TSceneSync& Sync) {
    if (!fDesktopScene)
        fDesktopScene = std::make_unique<TScene>();
    QString reason;
    const std::uint32_t before = Sync.Whole ? 0 : fDesktopScene->ActionCount();
    if (!SceneSync::Apply(*fDesktopScene, Sync, reason)) {
        // Lost track: this companion's own drawing until the next whole one.
        ShowOwnDrawing();
        return;
    }
    if (Sync.Complete && !fDesktopKnown) {
        fDesktopKnown = true;
        // Its strokes in progress are drawn over the desktop's from now on.
        viewport->DropLiveStroke(fOwnKey);
        ShowOwnStroke(0);
    }
    if (ShowsDesktopDrawing()) {
        // A stroke of this companion's that the drawing now holds is shown from it.
        for (std::uint32_t i = before; i < fDesktopScene->ActionCount(); ++i) {
            const TSceneAction& action = fDesktopScene->StoredAction(i);
            const auto own = std::find_if(fPending.begin(), fPending.end(), [&](const TPendingStroke& Pending) {
                return action.Action == saFreehand && action.PointCount == Pending.Points.size() &&
                       std::equal(Pending.Points.begin(), Pending.Points.end(), action.Points.begin(),
                                  [](const TPointF& A, const TPointF& B) { return A.X == B.X && A.Y == B.Y; });
            });
            if (own != fPending.end()) {
                viewport->LiveStrokeStoredAt(own->Key, *fDesktopScene, i);
                fPending.erase(own);
            }
        }
    }
    RepaintScene();
}

void TfrmCompanion::DesktopLinkLiveStrokes(QObject*, const std::vector<TLiveStrokeEntry>& Entries) {
    if (!ShowsDesktopDrawing())
        return;
    for (const TLiveStrokeEntry& entry : Entries) {
        const std::string key = "slot " + std::to_string(entry.Slot);
        if (entry.Op == TLiveStrokeEntry::opEnded) {
            viewport->DropLiveStroke(key);
            continue;
        }
        TSceneBrush pen = TScene::StartingBrush();
        pen.StrokeColor = entry.Color;
        pen.Thickness = entry.Width;
        viewport->UpdateLiveStroke(key, entry.Id, entry.First, entry.Points, pen);
    }
}

// This companion's drawing alone, as before it connects and after it loses the desktop.
void TfrmCompanion::ShowOwnDrawing() {
    fDesktopScene.reset();
    fDesktopKnown = false;
    for (const TPendingStroke& pending : fPending)
        viewport->DropLiveStroke(pending.Key);
    fPending.clear();
    viewport->DropAllLiveStrokes();
    RepaintScene();
}

void TfrmCompanion::SetClock(std::function<std::int64_t()> NowMs) {
    fClock = std::move(NowMs);
}

void TfrmCompanion::FormCreate(QObject*) {
    fConnectAtStart = StartupConnect;
    fScene = std::make_unique<TScene>();
    fScene->SetOnAction([this](TSceneAction NewAction) { SceneAction(std::move(NewAction)); });
    ShowPen();
    ShowLinkStatus();
    DesktopLink->Start();
}

void TfrmCompanion::FormDestroy(QObject*) {
    fScene.reset();
}

void TfrmCompanion::FormKeyDown(QObject*, std::uint16_t& Key, char16_t&, TShiftState Shift) {
    if (Key == 'Z' && Shift == ssCtrl) {
        btnUndoClick(btnUndo);
        return;
    }
    if (Key == vkEscape)
        fFullScreen.Leave(*this, {pnlControl, pnlStatus});
}

void TfrmCompanion::btnFullScreenClick(QObject*) {
    fFullScreen.Enter(*this, {pnlControl, pnlStatus});
}

// ----------------------------------------------------------------------------------------- drawing

void TfrmCompanion::viewportPaint(QObject*, TCanvas& Canvas, const TRectF& ARect) {
    if (!fScene)
        return;
    if (ShowsDesktopDrawing()) {
        // Local construction normalises by the canvas of the last paint, which this records.
        fScene->ReplayActions(Canvas, 0, 0);
        viewport->PaintScene(*fDesktopScene, Canvas, ARect);
    } else {
        viewport->PaintScene(*fScene, Canvas, ARect);
    }
    fPaintedSize = viewport->size();
}

void TfrmCompanion::RepaintScene() {
    viewport->SceneChanged();
}

void TfrmCompanion::viewportMouseDown(QObject*, TMouseButton Button, TShiftState, float X, float Y) {
    if (!fScene || Button != TMouseButton::mbLeft)
        return;
    // The scene normalises by the size of the last paint; a surface resized since is painted first.
    if (viewport->size() != fPaintedSize)
        viewport->repaint();
    StorePen();
    const QPointF at = OnSurface(X, Y);
    X = float(at.x());
    Y = float(at.y());
    fScene->BeginNewAction(saFreehand, X, Y);
    fLastX = X;
    fLastY = Y;
    fLive.Begin(fClock());
    fOwnKey = "own " + std::to_string(++fOwnStrokes);
    ShowOwnStroke(0);
    SendLiveStroke();
}

// Over the desktop's drawing, the stroke being drawn shows as the desktop shows strokes in progress.
void TfrmCompanion::ShowOwnStroke(std::uint32_t From) {
    if (!ShowsDesktopDrawing() || !fScene->Constructing())
        return;
    const TSceneAction& stroke = fScene->ActionInProgress();
    const std::uint32_t first = std::min(From, stroke.PointCount);
    viewport->UpdateLiveStroke(fOwnKey, fOwnStrokes, first,
                               std::span(stroke.Points.data() + first, stroke.PointCount - first), DrawingPen());
}

// The pointer keeps its contact with the surface when it leaves it: a stroke that runs off an edge
// follows that edge until it comes back, rather than going on where nothing can be shown. Positions
// are in the drawing's units when it has a size of its own.
QPointF TfrmCompanion::OnSurface(float X, float Y) const {
    const std::optional<QSize> drawing = viewport->DrawingSize();
    if (!drawing)
        return {std::clamp(double(X), 0.0, double(viewport->width())),
                std::clamp(double(Y), 0.0, double(viewport->height()))};
    const QRectF shown = viewport->DrawingRect();
    const double scale = shown.width() / drawing->width();
    return {std::clamp((X - shown.left()) / scale, 0.0, double(drawing->width())),
            std::clamp((Y - shown.top()) / scale, 0.0, double(drawing->height()))};
}

void TfrmCompanion::viewportMouseMove(QObject*, TShiftState, float X, float Y) {
    if (!fScene || !fScene->Constructing())
        return;
    const QPointF at = OnSurface(X, Y);
    X = float(at.x());
    Y = float(at.y());
    if (X == fLastX && Y == fLastY)
        return;
    const std::uint32_t before = fScene->ActionInProgress().PointCount;
    fScene->UpdateAction(X, Y);
    fLastX = X;
    fLastY = Y;
    if (ShowsDesktopDrawing())
        ShowOwnStroke(before);
    else
        viewport->ActionInProgressGrew(*fScene, before);
    SendLiveStroke();
}

void TfrmCompanion::viewportMouseUp(QObject*, TMouseButton, TShiftState, float X, float Y) {
    if (!fScene || !fScene->Constructing())
        return;
    const QPointF at = OnSurface(X, Y);
    X = float(at.x());
    Y = float(at.y());
    if (X != fLastX || Y != fLastY)
        fScene->UpdateAction(X, Y);
    // A tap without movement draws nothing (a stroke shows as the lines between its points), and an
    // invisible action would make the next undo look as if it did nothing.
    if (fScene->ActionInProgress().PointCount < 2) {
        CancelLiveStroke();
        fScene->CancelAction();
        viewport->DropLiveStroke(fOwnKey);
    } else {
        // The finished stroke takes the place of the one in progress on the desktop.
        fLive.End();
        fLiveTimer.stop();
        ShowOwnStroke(0);
        const std::uint32_t stored = fScene->ActionCount();
        fScene->EndAction();
        if (fScene->ActionCount() > stored) {
            const TSceneAction& action = fScene->StoredAction(fScene->ActionCount() - 1);
            // Shown whole while it was drawn, and so until a picture holds it: this companion's own,
            // or, over the desktop's, until the desktop's drawing has it.
            if (ShowsDesktopDrawing())
                fPending.push_back({fOwnKey, std::vector<TPointF>(action.Points.begin(),
                                                                  action.Points.begin() + action.PointCount)});
            else
                viewport->ActionInProgressStored(*fScene);
        }
    }
    RepaintScene();
    if (fPlaceAfterStroke)
        PlaceViewport();
}

void TfrmCompanion::viewportMouseCancel(QObject*) {
    if (!fScene)
        return;
    CancelLiveStroke();
    fScene->CancelAction();
    viewport->DropLiveStroke(fOwnKey);
    RepaintScene();
    if (fPlaceAfterStroke)
        PlaceViewport();
}

void TfrmCompanion::SendLiveStroke() {
    if (!fScene || !fScene->Constructing() || !fLive.Active())
        return;
    const TSceneAction& stroke = fScene->ActionInProgress();
    const std::span<const TPointF> points(stroke.Points.data(), stroke.PointCount);
    const std::int64_t now = fClock();
    if (std::optional<TStrokeProgress> update = fLive.Due(points, now)) {
        DesktopLink->SendProgress(*update);
        // A pen held still says so here too, or its stroke would be taken for abandoned.
        ShowOwnStroke(stroke.PointCount);
    }
    if (const std::optional<std::int64_t> next = fLive.NextDueMs(stroke.PointCount))
        fLiveTimer.start(std::chrono::milliseconds(std::max<std::int64_t>(0, *next - now)));
}

void TfrmCompanion::CancelLiveStroke() {
    fLiveTimer.stop();
    if (std::optional<TStrokeProgress> cancel = fLive.Cancel(fClock()))
        DesktopLink->SendProgress(*cancel);
}

// An answer frees the stroke for its next update: the points drawn meanwhile go now, together.
void TfrmCompanion::DesktopLinkProgressAnswered(QObject*, int Count) {
    for (int i = 0; i < Count; ++i)
        fLive.Acknowledged();
    SendLiveStroke();
}

void TfrmCompanion::Apply(TSceneActionType Kind, std::uint64_t Data) {
    if (!fScene)
        return;
    TSceneAction action;
    action.Action = Kind;
    action.Data = Data;
    fScene->AddAction(std::move(action));
    RepaintScene();
}

// Every action the scene applies, drawn or picked, goes to the desktop.
void TfrmCompanion::SceneAction(TSceneAction NewAction) {
    DesktopLink->Send(NewAction);
    ShowPen();
    ShowLinkStatus();
}

TSceneBrush TfrmCompanion::DrawingPen() const {
    TSceneBrush pen = TScene::StartingBrush();
    for (std::uint32_t i = 0; fScene && i < fScene->ActionCount(); ++i)
        TScene::ApplyToBrush(pen, fScene->StoredAction(i));
    return pen;
}

void TfrmCompanion::StorePen() {
    const TSceneBrush drawing = DrawingPen();
    if (fPenColor != drawing.StrokeColor)
        Apply(saStrokeColor, fPenColor);
    if (static_cast<float>(fPenWidth) != drawing.Thickness)
        Apply(saPenWidth, fPenWidth);
}

// The toolbar shows the pen as it was picked, and the drawing's background.
void TfrmCompanion::ShowPen() {
    if (!fScene)
        return;
    btnStrokeColor->setIcon(Swatch(StrokeColor()));
    btnBackColor->setIcon(Swatch(fScene->ClearColor()));
    const QSignalBlocker blocker(cbPenWidth);
    cbPenWidth->setCurrentIndex(
        cbPenWidth->findData(QVariant::fromValue(static_cast<qulonglong>(PenWidth()))));
}

bool TfrmCompanion::PickColor(const QString& Title, TAlphaColor& Color) {
    const QColor picked =
        QColorDialog::getColor(QColor::fromRgba(Color), this, Title, QColorDialog::ShowAlphaChannel);
    if (!picked.isValid())
        return false;
    Color = picked.rgba();
    return true;
}

void TfrmCompanion::btnStrokeColorClick(QObject*) {
    TAlphaColor color = fPenColor;
    if (PickColor(u"Stroke colour"_s, color))
        fPenColor = color;
    ShowPen();
}

void TfrmCompanion::btnBackColorClick(QObject*) {
    if (!fScene)
        return;
    TAlphaColor color = fScene->ClearColor();
    if (PickColor(u"Background colour"_s, color) && color != fScene->ClearColor())
        Apply(saBackColor, color);
}

void TfrmCompanion::cbPenWidthChange(QObject*) {
    const std::uint64_t width = cbPenWidth->currentData().toULongLong();
    if (width != 0)
        fPenWidth = width;
    ShowPen();
}

// Undo takes back the last stroke and the pen stored just for it: one click, one change that shows.
// With no stroke left it does nothing, so no click is spent on a change nobody sees.
void TfrmCompanion::btnUndoClick(QObject*) {
    if (!fScene)
        return;
    std::uint32_t keep = fScene->ActionCount();
    while (keep > 0 && fScene->StoredAction(keep - 1).Action != saFreehand)
        --keep;
    if (keep == 0)
        return;
    --keep;
    while (keep > 0 && (fScene->StoredAction(keep - 1).Action == saStrokeColor ||
                        fScene->StoredAction(keep - 1).Action == saPenWidth))
        --keep;
    for (std::uint32_t n = fScene->ActionCount() - keep; n > 0; --n)
        Apply(saUndo);
}

void TfrmCompanion::btnClearClick(QObject*) {
    Apply(saClear);
}

// ----------------------------------------------------------------------------------------- desktops

QString TfrmCompanion::DesktopCaption(const TTetheringManagerInfo& Desktop) const {
    const QString where = u"%1:%2"_s.arg(Desktop.Address.toString()).arg(Desktop.Port);
    // The name it gave on connecting, else the one its discovery reply carried.
    QString name = SafeRemoteText(fDesktopNames.value(Desktop.ManagerIdentifier));
    if (name.isEmpty())
        name = SafeRemoteText(Desktop.DisplayName);
    return name.isEmpty() ? where : u"%1 (%2)"_s.arg(name, where);
}

// The desktops found by the last search, and the one asked for even when it did not answer this time.
void TfrmCompanion::ShowDesktops() {
    QList<TTetheringManagerInfo> shown = fDesktops.AsList();
    const TTetheringManagerInfo& asked = fLinkStatus.Desktop;
    const bool askedListed =
        std::any_of(shown.begin(), shown.end(), [&](const TTetheringManagerInfo& Desktop) {
            return Desktop.ManagerIdentifier == asked.ManagerIdentifier;
        });
    if (!asked.ManagerIdentifier.isEmpty() && !askedListed)
        shown.prepend(asked);

    const QString selected = cbDesktops->currentData().toString();
    const QSignalBlocker blocker(cbDesktops);
    cbDesktops->clear();
    for (const TTetheringManagerInfo& desktop : shown)
        cbDesktops->addItem(DesktopCaption(desktop), desktop.ManagerIdentifier);
    int index = cbDesktops->findData(selected.isEmpty() ? asked.ManagerIdentifier : selected);
    if (index < 0 && cbDesktops->count() > 0)
        index = 0;
    cbDesktops->setCurrentIndex(index);
    ShowLinkStatus();
}

void TfrmCompanion::DesktopLinkDesktopsFound(QObject*, const TTetheringManagerInfoList& Desktops) {
    fDesktops = Desktops;
    ShowDesktops();
    if (!fConnectAtStart.isEmpty() && ConnectAtStart())
        fConnectAtStart.clear();
}

// The desktop that --connect names among those found: by identifier (or its start), by the desktop's
// name or its manager's text, or by address.
bool TfrmCompanion::ConnectAtStart() {
    const QString& which = fConnectAtStart;
    THostPort host;
    const bool address = !ParseHostPort(which, 0, false, host);
    for (const TTetheringManagerInfo& desktop : fDesktops) {
        const bool matches = desktop.ManagerIdentifier == which || desktop.ManagerText == which ||
                             (!desktop.DisplayName.isEmpty() && desktop.DisplayName == which) ||
                             (which.size() >= 4 && desktop.ManagerIdentifier.startsWith(which, Qt::CaseInsensitive)) ||
                             (address && desktop.Address.isEqual(host.Address, QHostAddress::TolerantConversion));
        if (matches) {
            const QSignalBlocker blocker(cbDesktops);
            cbDesktops->setCurrentIndex(cbDesktops->findData(desktop.ManagerIdentifier));
            DesktopLink->Connect(desktop, fAccessCodes.value(desktop.ManagerIdentifier));
            return true;
        }
    }
    return false;
}

void TfrmCompanion::DesktopLinkDesktopName(QObject*, const TTetheringManagerInfo& Desktop,
                                           const QString& Name) {
    fDesktopNames.insert(Desktop.ManagerIdentifier, Name);
    ShowDesktops();
}

void TfrmCompanion::DesktopLinkStatusChange(QObject*, const TLinkStatus& Status) {
    const bool desktopChanged = Status.Desktop != fLinkStatus.Desktop;
    // Another desktop's shape is not this one's; it tells its own once connected.
    if (Status.Desktop.ManagerIdentifier != fLinkStatus.Desktop.ManagerIdentifier && fDesktopSurface) {
        fDesktopSurface.reset();
        PlaceViewport();
    }
    // A connection gone or made: whatever stroke update went on the one before may never be answered.
    if (Status.State != fLinkStatus.State) {
        fLive.ConnectionChanged();
        SendLiveStroke();
    }
    const bool showed = ShowsDesktopDrawing();
    fLinkStatus = Status;
    // Connected again, the desktop sends its drawing whole; until then, and without it, this
    // companion's own shows.
    if ((Status.State != TLinkState::lsConnected || desktopChanged) && (showed || fDesktopScene))
        ShowOwnDrawing();
    if (desktopChanged)
        ShowDesktops();
    else
        ShowLinkStatus();
}

void TfrmCompanion::ShowLinkStatus() {
    const TLinkStatus& status = fLinkStatus;
    const QString desktop = DesktopCaption(status.Desktop);
    // A reason may be the desktop's own words.
    const QString detail = SafeRemoteText(status.Detail, 120);
    const QString waiting =
        status.Waiting == 1 ? u"1 action waiting"_s : u"%1 actions waiting"_s.arg(status.Waiting);
    QString text;
    switch (status.State) {
    case TLinkState::lsIdle:
        if (status.Desktop.ManagerIdentifier.isEmpty())
            text = cbDesktops->count() > 0 ? u"Not connected: pick a desktop and press Connect"_s
                                           : u"Not connected: looking for desktops of group Zelvane"_s;
        else if (detail.isEmpty())
            text = u"Not connected to %1"_s.arg(desktop);
        else
            text = u"Not connected to %1: %2"_s.arg(desktop, detail);
        break;
    case TLinkState::lsConnecting:
        text = detail.isEmpty() ? u"Connecting to %1…"_s.arg(desktop)
                                       : u"Connecting to %1 (%2)…"_s.arg(desktop, detail);
        break;
    case TLinkState::lsConnected:
        text = detail.isEmpty() ? u"Connected to %1"_s.arg(desktop) : u"Connected to %1; %2"_s.arg(desktop, detail);
        break;
    case TLinkState::lsReconnecting:
        text = u"Connection to %1 lost (%2); reconnecting, %3"_s.arg(desktop, detail, waiting);
        break;
    }
    lblStatus->setText(text);
    if (status.State != fLoggedState) {
        fLoggedState = status.State;
        qCInfo(lcLinkState).noquote() << text;
    }

    const QString selected = cbDesktops->currentData().toString();
    const bool idle = status.State == TLinkState::lsIdle;
    btnConnect->setEnabled(!selected.isEmpty() && (idle || selected != status.Desktop.ManagerIdentifier));
    btnDisconnect->setEnabled(!idle);
    btnUnpair->setEnabled(!status.Desktop.ManagerIdentifier.isEmpty());
}

void TfrmCompanion::btnConnectClick(QObject*) {
    const QString selected = cbDesktops->currentData().toString();
    QList<TTetheringManagerInfo> known = fDesktops.AsList();
    known.append(fLinkStatus.Desktop);
    for (const TTetheringManagerInfo& desktop : std::as_const(known)) {
        if (!selected.isEmpty() && desktop.ManagerIdentifier == selected) {
            DesktopLink->Connect(desktop, fAccessCodes.value(desktop.ManagerIdentifier));
            return;
        }
    }
}

void TfrmCompanion::btnDisconnectClick(QObject*) {
    DesktopLink->Disconnect();
}

void TfrmCompanion::btnUnpairClick(QObject*) {
    DesktopLink->Unpair();
}

void TfrmCompanion::DesktopLinkPasswordRequest(QObject*, const TTetheringManagerInfo& Desktop, bool Wrong) {
    // An access code, as the desktop and its drawing page call it.
    const QString question = Wrong
                                 ? u"%1 did not accept the access code. Access code:"_s.arg(DesktopCaption(Desktop))
                                 : u"%1 asks for an access code:"_s.arg(DesktopCaption(Desktop));
    if (Wrong)
        fAccessCodes.remove(Desktop.ManagerIdentifier);
    bool entered = false;
    const QString password =
        QInputDialog::getText(this, u"Access Code"_s, question, QLineEdit::Password, QString(), &entered);
    if (entered && !password.isEmpty()) {
        fAccessCodes.insert(Desktop.ManagerIdentifier, password);
        DesktopLink->Connect(Desktop, password);
    }
}
