/*
 * Builds the desktop window and connects its drawing surface and the person's commands to a host
 * object, which holds the scene, the tethering link and the drawing page's server. Changes come
 * from the host through callbacks, which update the surface, the status line and the People
 * window; commands go the other way, from button, shortcut or menu through an action to a handler
 * that calls the host. The surface's first real size becomes the drawing's size, which pictures,
 * companions and pages then share. Construction wires everything, FormCreate opens the scene and
 * sets the limits before the page starts listening, and destruction runs Destroy while the host
 * still exists.
 */
#include "app/formMain.h"

#include "app/DesktopOptions.h"
#include "app/formPeople.h"
#include "app/formPhone.h"
#include "tethering/TetheringSafeText.h"
#include "platform/QtCanvas.h"
#include "platform/Version.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

// The full-screen handlers reach the window through this pointer rather than through this, so it
// must be set before the button or Escape can call them.
TfrmMain* frmMain = nullptr;

namespace {

// How long the resizes of one change of the surface are gathered before companions are told the
// result: a full-screen switch resizes it twice within a few event-loop turns, a dragged window edge
// many times a second.
constexpr int SurfaceSettleMs = 50;

} // namespace

// QT_LOGGING_RULES="zelvane.desktop.paint.debug=true" reports what each repaint of the drawing costs.
Q_LOGGING_CATEGORY(lcPaint, "zelvane.desktop.paint", QtWarningMsg)

TfrmMain::TfrmMain() {
    BuildComponents();
}

// FormDestroy uses fHost, so Destroy has to come before the host is deleted.
TfrmMain::~TfrmMain() {
    Destroy();
    // The host goes first, while the rest of the window still stands: the tethering threads may be
    // waiting to hand an event to this window, and the page's sockets close without calling back
    // into a window that is going.
    TetheringAppProfile = nullptr;
    // These pointers were borrowed from the host in BuildComponents. They are cleared and not
    // deleted, since what they point to goes with the host.
    TetheringManager = nullptr;
    WebServer = nullptr;
    delete fHost;
    fHost = nullptr;
}

// The window's layout: a 640 x 480 client area, a 49-high toolbar with an 89-wide "Full Screen" button
// at its left end and "Phone" right after it, and the drawing surface taking the rest.
void TfrmMain::BuildComponents() {
    SetCaption(u"Zelvane Desktop"_s);
    resize(640, 480);

    viewport = new TSceneView(this);
    viewport->setObjectName(u"viewport"_s);
    // 431 is the client area's 480 less the toolbar's 49. The layout sets the real size later.
    viewport->resize(640, 431);

    pnlControl = new TPanel(this);
    pnlControl->setObjectName(u"pnlControl"_s);
    pnlControl->setFixedHeight(49);

    btnFullScreen = new TSpeedButton(pnlControl);
    btnFullScreen->setObjectName(u"btnFullScreen"_s);
    btnFullScreen->setText(u"Full Screen"_s);
    btnFullScreen->setFixedSize(89, 49);

    btnPhone = new TSpeedButton(pnlControl);
    btnPhone->setObjectName(u"btnPhone"_s);
    btnPhone->setText(u"Phone"_s);
    btnPhone->setToolTip(u"Draw from a phone or tablet: the drawing page's address and QR code"_s);
    btnPhone->setFixedSize(89, 49);

    // The person at the desktop's controls, each as wide as its text.
    const auto control = [this](const QString& Name, const QString& Text, const QString& Tip) {
        auto* button = new TSpeedButton(pnlControl);
        button->setObjectName(Name);
        button->setText(Text);
        button->setToolTip(Tip);
        button->setFixedHeight(49);
        // They give way when the window narrows: they must not set the window's least width.
        button->setMinimumWidth(1);
        return button;
    };
    btnClear = control(u"btnClear"_s, u"Clear"_s, u"Clear everyone's drawing (Delete); a notice offers to undo it"_s);
    btnUndo = control(u"btnUndo"_s, u"Undo"_s, u"Take back the latest change, whoever made it (Ctrl+Z)"_s);
    btnSave = control(u"btnSave"_s, u"Save…"_s, u"Save the picture as PNG (Ctrl+S); Ctrl+C copies it"_s);
    btnPeople = control(u"btnPeople"_s, u"People"_s, u"Who is drawing: remove someone or their drawing"_s);
    btnPause = control(u"btnPause"_s, u"Pause"_s, u"Pause drawing: every new action is refused until you resume (Pause key)"_s);
    btnPause->setCheckable(true);

    lblStatus = new QLabel(pnlControl);
    lblStatus->setObjectName(u"lblStatus"_s);
    QFont small = lblStatus->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    lblStatus->setFont(small);
    // The text includes the desktop's name. Left to detect the format itself, a label would render
    // a name containing tags as markup.
    lblStatus->setTextFormat(Qt::PlainText);
    // The status takes what the buttons leave: however long it is, it never squeezes them below their
    // text, nor sets the window's least width.
    lblStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* toolbar = new QHBoxLayout(pnlControl);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(0);
    toolbar->addWidget(btnFullScreen);
    toolbar->addWidget(btnPhone);
    for (TSpeedButton* button : {btnClear, btnUndo, btnSave, btnPeople, btnPause})
        toolbar->addWidget(button);
    toolbar->addSpacing(10);
    toolbar->addWidget(lblStatus, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlControl);
    layout->addWidget(viewport, 1);

    // The host comes after the view and the label because its callbacks use them. The three
    // pointers below are shortcuts into the host and are valid only while it lives.
    fHost = new TDesktopHost(this);
    TetheringManager = &fHost->TetheringManager();
    TetheringAppProfile = &fHost->TetheringAppProfile();
    WebServer = &fHost->WebServer();
    fHost->OnSceneChanged = [this] {
        viewport->SceneChanged();
        // Strokes counted in the People window.
        if (fPeople && fPeople->isVisible() && !fPeopleTimer.isActive())
            fPeopleTimer.start();
    };
    // Strokes in progress go straight to the view. Sender and Stroke say which one is meant, and
    // First is the position in that stroke of the first of Points, so an update can carry just the
    // new points: after 10 points were sent, the next update starts at First 10.
    fHost->OnLiveStrokeUpdated = [this](const std::string& Sender, std::uint32_t Stroke, std::uint32_t First,
                                        const std::vector<TPointF>& Points, const TSceneBrush& Pen) {
        viewport->UpdateLiveStroke(Sender, Stroke, First, Points, Pen);
    };
    fHost->OnPenChanged = [this](const std::string& Sender, const TSceneBrush& Pen) {
        viewport->SetLivePen(Sender, Pen);
    };
    fHost->OnLiveStrokeCancelled = [this](const std::string& Sender, std::uint32_t Stroke) {
        viewport->CancelLiveStroke(Sender, Stroke);
    };
    fHost->OnLiveStrokeDropped = [this](const std::string& Sender) { viewport->DropLiveStroke(Sender); };
    fHost->OnLiveStrokeStored = [this](const std::string& Sender, const TScene& Scene) {
        viewport->LiveStrokeStored(Sender, Scene);
    };
    fHost->OnStatusChanged = [this] {
        ShowStatus();
        if (fPeople && fPeople->isVisible() && !fPeopleTimer.isActive())
            fPeopleTimer.start();
    };
    // The flag is ignored because ShowStatus asks the host for the current state of everything it
    // shows.
    fHost->OnDrawingFullChanged = [this](bool) { ShowStatus(); };
    // Saving waits for fSaveWebToken, which FormCreate sets once its page listens; a caller that
    // starts the page directly does not get there. The addresses are shown again in either case,
    // since a new token means a new address.
    fHost->OnTokenChanged = [this](const QByteArray& Token) {
        if (fSaveWebToken)
            DesktopOptions::SaveWebToken(Token);
        ShowPhoneAddresses();
    };

    OnCreate = [this](QObject* Sender) { FormCreate(Sender); };
    OnDestroy = [this](QObject* Sender) { FormDestroy(Sender); };
    OnKeyDown = [this](QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift) {
        FormKeyDown(Sender, Key, KeyChar, Shift);
    };
    btnFullScreen->OnClick = [this](QObject* Sender) { btnFullScreenClick(Sender); };
    btnPhone->OnClick = [this](QObject* Sender) { btnPhoneClick(Sender); };
    viewport->OnPaint = [this](QObject* Sender, TCanvas& Canvas, const TRectF& ARect) {
        viewportPaint(Sender, Canvas, ARect);
    };
    TetheringManager->OnUnPairManager = [this](QObject* Sender, const TTetheringManagerInfo& AManagerInfo) {
        TetheringManagerUnPairManager(Sender, AManagerInfo);
    };
    TetheringManager->OnRemoteManagerShutdown = [this](QObject* Sender, const TTetheringManagerInfo& AManagerInfo) {
        TetheringManagerRemoteManagerShutdown(Sender, AManagerInfo);
    };
    // The arguments are evaluated only when the logging category is enabled. The time arrives in
    // nanoseconds, so 2,500,000 prints as 2.500 ms, and a missing scene counts as 0 actions.
    viewport->OnPainted = [this](std::int64_t PaintNs, const QRegion&) {
        const TScene* scene = fHost->Scene();
        qCDebug(lcPaint, "%u actions painted in %.3f ms", scene ? scene->ActionCount() : 0u, PaintNs / 1e6);
    };
    TetheringAppProfile->OnResourceReceived = [this](QObject* Sender, const TRemoteResource& AResource) {
        TetheringAppProfileResourceReceived(Sender, AResource);
    };
    TetheringAppProfile->OnAfterConnectProfile = [this](QObject* Sender, const TTetheringProfileInfo& AProfileInfo) {
        TetheringAppProfileAfterConnectProfile(Sender, AProfileInfo);
    };

    // This needs the buttons, the view and the host made above. It must also precede the event
    // filter and ShowStatus below: the filter places the overlays and ShowStatus checks the pause
    // action, all of which are created here.
    BuildCommands();

    fSurfaceTimer.setSingleShot(true);
    fSurfaceTimer.setInterval(SurfaceSettleMs);
    fSurfaceTimer.callOnTimeout(this, [this] { fHost->TellSurfaceSize(); });
    viewport->installEventFilter(this);
    ShowStatus();
}

// The commands of the person at the desktop: each an action of the window, so that its shortcut works
// wherever the focus is, in full screen too, and the context menu offers the same.
void TfrmMain::BuildCommands() {
    // Adding the action to the window is what makes its shortcut work, as an action that belongs
    // to no widget never sees a key. An empty key sequence leaves the command to the menu and the
    // buttons.
    const auto command = [this](const QString& Text, const QKeySequence& Keys, auto Handler) {
        auto* action = new QAction(Text, this);
        action->setShortcut(Keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, Handler);
        addAction(action);
        return action;
    };
    actClearAll = command(u"Clear Everyone's Drawing"_s, QKeySequence(Qt::Key_Delete), [this] { ClearAllClick(); });
    actUndo = command(u"Undo"_s, QKeySequence::Undo, [this] { UndoClick(); });
    actSave = command(u"Save Picture…"_s, QKeySequence::Save, [this] { SaveClick(); });
    actCopy = command(u"Copy Picture"_s, QKeySequence::Copy, [this] { CopyClick(); });
    actPeople = command(u"People…"_s, QKeySequence(), [this] { PeopleClick(); });
    actPause = command(u"Pause Drawing"_s, QKeySequence(Qt::Key_Pause), [this] { PauseClick(); });
    actPause->setCheckable(true);
    actShowCode = command(u"Show the Phone Code on the Picture"_s, QKeySequence(), [this] { ShowCodeClick(); });
    actShowCode->setCheckable(true);
    actAbout = command(u"About Zelvane Desktop"_s, QKeySequence(), [this] {
        QMessageBox::about(this, u"About Zelvane Desktop"_s,
                           u"Zelvane Desktop %1\n\nShows, live, a drawing made together on companion devices "
                           u"and phones on the local network."_s.arg(QLatin1StringView(ZelvaneVersion)));
    });
    actQuit = command(u"Quit"_s, QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { close(); });

    // The buttons trigger the actions instead of calling the handlers, so that a click takes the
    // same path as the shortcut and the menu entry.
    btnClear->OnClick = [this](QObject*) { actClearAll->trigger(); };
    btnUndo->OnClick = [this](QObject*) { actUndo->trigger(); };
    btnSave->OnClick = [this](QObject*) { actSave->trigger(); };
    btnPeople->OnClick = [this](QObject*) { actPeople->trigger(); };
    // The button's own press already turned it; the action follows it.
    btnPause->OnClick = [this](QObject*) { actPause->trigger(); };

    viewport->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(viewport, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
        QMenu::exec({actUndo, actClearAll, actSave, actCopy, actPeople, actPause, actShowCode, actAbout, actQuit},
                    viewport->mapToGlobal(At), nullptr, viewport);
    });

    // Over the drawing, bottom centre: the notice that everyone's work was cleared.
    pnlClearNotice = new QFrame(viewport);
    // The notice is a child of the view but in no layout, so it floats over the drawing and
    // PlaceOverlays has to position it whenever it appears or the view changes size.
    pnlClearNotice->setObjectName(u"pnlClearNotice"_s);
    pnlClearNotice->setAutoFillBackground(true);
    static_cast<QFrame*>(pnlClearNotice)->setFrameShape(QFrame::StyledPanel);
    auto* noticeText = new QLabel(u"Everyone's drawing was cleared."_s, pnlClearNotice);
    btnGiveBack = new QPushButton(u"Undo"_s, pnlClearNotice);
    btnGiveBack->setObjectName(u"btnGiveBack"_s);
    // Clicking the button leaves the keyboard focus where it was.
    btnGiveBack->setFocusPolicy(Qt::NoFocus);
    // UndoClick itself sees that the notice is showing and gives the drawing back, so this button
    // and Ctrl+Z do the same thing here.
    connect(btnGiveBack, &QPushButton::clicked, this, [this] { UndoClick(); });
    auto* notice = new QHBoxLayout(pnlClearNotice);
    notice->setContentsMargins(12, 6, 6, 6);
    notice->addWidget(noticeText);
    notice->addWidget(btnGiveBack);
    pnlClearNotice->hide();
    fClearNoticeTimer.setSingleShot(true);
    fClearNoticeTimer.setInterval(ClearNoticeMs);
    fClearNoticeTimer.callOnTimeout(this, [this] { ExpireClearNotice(); });

    // Over the drawing, centred: the drawing page's code, large, for a room to scan. A click hides it.
    imgRoomCode = new QLabel(viewport);
    imgRoomCode->setObjectName(u"imgRoomCode"_s);
    imgRoomCode->setAlignment(Qt::AlignCenter);
    imgRoomCode->setAutoFillBackground(true);
    imgRoomCode->setStyleSheet(u"background: white; color: black;"_s);
    // A plain label has no click signal, so its mouse release is caught in eventFilter.
    imgRoomCode->installEventFilter(this);
    imgRoomCode->hide();

    // Whoever starts this timer first checks that it is not running. Restarting it on each change
    // would postpone the refresh for as long as people keep drawing; as it is, changes at 0, 100
    // and 200 ms give one refresh at 250 ms.
    fPeopleTimer.setSingleShot(true);
    fPeopleTimer.setInterval(250);
    fPeopleTimer.callOnTimeout(this, [this] { ShowPeople(); });
}

// Watches two widgets: a mouse release on the large code hides it, and a resize of the view moves
// the overlays and, the first time the view has an area, fixes the drawing's size.
bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == imgRoomCode && Event->type() == QEvent::MouseButtonRelease) {
        // setChecked does not emit triggered, so ShowCodeClick has to be called by hand to act on
        // the new state. Returning true keeps the click from going on to the drawing beneath.
        actShowCode->setChecked(false);
        ShowCodeClick();
        return true;
    }
    if (Watched == viewport && Event->type() == QEvent::Resize)
        PlaceOverlays();
    // The drawing takes its size from the surface's first: the host knows it at once, for a companion
    // that connects meanwhile, and the others are told when the timer runs out. The page's server is
    // told even with no page open, so that the next page's Welcome is right.
    if (Watched == viewport && Event->type() == QEvent::Resize && !viewport->DrawingSize() &&
        !viewport->size().isEmpty()) {
        // The size cannot be empty here: no drawing size is set yet, so SurfaceSize falls back to
        // the view's own size, which was just checked. Once SetDrawingSize has run, this branch is
        // closed: a drawing that began at 1280 x 720 stays so when the view later grows to 1920 x
        // 1080.
        const std::optional<TSurfaceSize> size = SurfaceSize();
        viewport->SetDrawingSize(QSize(int(size->Width), int(size->Height)));
        fHost->SetSurfaceSize(size);
        if (fHost->HasSurfaceAudience() && !fSurfaceTimer.isActive())
            fSurfaceTimer.start();
    }
    return TForm::eventFilter(Watched, Event);
}

// The scene, the room size and the budgets are set before the page starts listening, so the first
// page to connect already meets them. The host and the view get the same live stroke budget.
void TfrmMain::FormCreate(QObject*) {
    fHost->OpenScene(AtStart.Budgets.SceneMemoryBytes);
    fHost->SetRoomSize(AtStart.Budgets.Participants);
    fHost->SetLiveStrokeBudget(std::size_t(AtStart.Budgets.LiveStrokePoints));
    viewport->SetLiveStrokeBudget(std::size_t(AtStart.Budgets.LiveStrokePoints));
    TetheringManager->SetBudgets(AtStart.Budgets.Tethering);
    // The code is set before the page listens, so that no page can connect ahead of it.
    if (!AtStart.AccessCode.isEmpty())
        SetAccessCode(AtStart.AccessCode);
    // Port 0 means here that no drawing page is wanted.
    if (AtStart.WebPort == 0)
        return;
    QString error;
    if (!StartWebPage(QHostAddress::Any, AtStart.WebPort, AtStart.WebToken, error)) {
        // A port that cannot be used does not stop the window. The reason is kept for
        // ShowPhoneAddresses, which shows it in the Phone window, and is also written to stderr.
        fWebPageOff = u"The drawing page could not use port %1: %2."_s.arg(AtStart.WebPort).arg(error);
        std::fprintf(stderr,
                     "ZelvaneDesktop: the drawing page cannot listen on port %u (%s); running without it. "
                     "Choose another port with --web-port N, or turn it off with --web-port 0.\n",
                     unsigned(AtStart.WebPort), qPrintable(error));
        std::fflush(stderr);
        return;
    }
    // From here on OnTokenChanged saves new tokens. The one the server started with is saved
    // below, and only when it differs from the one it was given.
    fSaveWebToken = true;
    if (WebServer->Token() != AtStart.WebToken)
        DesktopOptions::SaveWebToken(WebServer->Token());
    // Every address is printed, including those that only this computer can reach, which the Phone
    // window leaves out.
    for (const QString& url : WebPageUrls())
        std::printf("Drawing page: %s\n", qPrintable(url));
    std::fflush(stdout);
}

// The surface size is handed over before the server starts, so the first page can be told it; it
// is empty while the view has no area. Port 0 is passed on as it is, and does not switch the page
// off as it does in FormCreate. On failure the host's Error goes back to the caller and no address
// is shown.
bool TfrmMain::StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error) {
    fHost->SetSurfaceSize(SurfaceSize());
    if (!fHost->StartWebPage(Address, Port, Token, Error))
        return false;
    ShowPhoneAddresses();
    return true;
}

void TfrmMain::FormDestroy(QObject*) {
    fHost->CloseScene();
}

void TfrmMain::viewportPaint(QObject*, TCanvas& Canvas, const TRectF& ARect) {
    // There is no scene before FormCreate opens it or after FormDestroy closes it, and a repaint
    // may come at either time.
    TScene* scene = fHost->Scene();
    if (!scene)
        return;
    viewport->PaintScene(*scene, Canvas, ARect);
}

// ------------------------------------------------------------------------------- full-screen mode

void TfrmMain::btnFullScreenClick(QObject*) {
    fFullScreen.Enter(*frmMain, {pnlControl});
}

// The Phone window is made on first use and then reused. Its request for a new address only renews
// the token; the addresses are shown again from OnTokenChanged.
void TfrmMain::btnPhoneClick(QObject*) {
    if (!fPhone) {
        fPhone = new TfrmPhone(this);
        fPhone->setObjectName(u"frmPhone"_s);
        fPhone->OnNewAddress = [this](QObject*) { WebServer->RenewToken(); };
        fPhone->OnShowOnPicture = [this](QObject*) {
            actShowCode->setChecked(true);
            ShowCodeClick();
        };
    }
    ShowPhoneAddresses();
    fPhone->show();
    fPhone->raise();
    fPhone->activateWindow();
}

// There are three cases: addresses a phone can reach, a running page with only loopback addresses,
// which gets the explanation below, and no page at all, where fWebPageOff may hold the reason. The
// last argument of SetAddresses tells the second case from the third.
void TfrmMain::ShowPhoneAddresses() {
    const QStringList urls = ReachableUrls();
    QString why = fWebPageOff;
    if (urls.isEmpty() && !WebPageUrls().isEmpty())
        why = u"This computer has no network address a phone can reach: connect it to the network the phones "
              u"are on (on this computer, the page is at %1)."_s.arg(WebPageUrls().first());
    if (fPhone) {
        fPhone->SetAddresses(urls, why, !WebPageUrls().isEmpty());
        fPhone->SetAccessCodeNeeded(fHost->NeedsAccessCode());
    }
    // A code already on the picture is drawn again for the current address, or hidden if no
    // reachable address is left.
    if (imgRoomCode->isVisible())
        ShowCodeClick();
}

QStringList TfrmMain::ReachableUrls() const {
    QStringList urls;
    for (const QString& url : WebPageUrls()) {
        if (!QHostAddress(QUrl(url).host()).isLoopback())
            urls.append(url);
    }
    return urls;
}

// ------------------------------------------------------------------- the person at the desktop

void TfrmMain::ClearAllClick() {
    // The notice must be shown before PlaceOverlays, which skips it while hidden. Starting the
    // timer again gives a second clear its full time, even if the first notice was still up.
    fHost->ClearAll();
    pnlClearNotice->show();
    pnlClearNotice->raise();
    PlaceOverlays();
    fClearNoticeTimer.start();
}

// While the notice of a clear shows, Undo gives the drawing back; otherwise it takes back the latest
// change, whoever made it.
void TfrmMain::UndoClick() {
    // Both conditions are needed: if the host has nothing to give back, Undo takes back the latest
    // change even with the notice still showing.
    if (ClearNoticeShown() && fHost->CanGiveBack()) {
        fHost->GiveBack();
        fClearNoticeTimer.stop();
        pnlClearNotice->hide();
        return;
    }
    fHost->UndoLatest();
}

bool TfrmMain::ClearNoticeShown() const {
    // isVisibleTo asks whether the notice would show if the view did, so a minimized window does
    // not change what Undo means.
    return pnlClearNotice->isVisibleTo(viewport) && fClearNoticeTimer.isActive();
}

// After this the clear can no longer be given back: the host forgets what it kept, and UndoClick
// goes to the latest change again.
void TfrmMain::ExpireClearNotice() {
    fClearNoticeTimer.stop();
    pnlClearNotice->hide();
    fHost->ForgetCleared();
}

int TfrmMain::ShownWidth() const {
    // The drawing's width as the window shows it now, without the margins. It is at least 1
    // because Picture takes 0 to mean the drawing's own width.
    return std::max(1, int(std::lround(viewport->DrawingRect().width())));
}

// Renders the scene into an image Width pixels wide, or at the drawing's own size when Width is 0
// or less. Without a drawing size or a scene the image is null, which callers must check.
QImage TfrmMain::Picture(int Width) const {
    const std::optional<TSurfaceSize> drawing = SurfaceSize();
    const TScene* scene = Scene();
    if (!drawing || !scene)
        return {};
    const int width = int(drawing->Width);
    const int height = int(drawing->Height);
    // The scene is only read: rendering keeps no state of its own but the canvas's scale.
    TScene& source = const_cast<TScene&>(*scene);
    if (Width <= 0 || Width == width) {
        // Not premultiplied: a translucent background reaches the PNG exactly as the scene holds it.
        QImage image(width, height, QImage::Format_ARGB32);
        TQtCanvas canvas(image);
        source.Render(canvas, {0.0f, 0.0f, float(width), float(height)});
        return image;
    }
    // Larger or smaller, as the window shows it: drawn at the drawing's size in pixels of that scale,
    // so that lines keep their widths in proportion.
    const double scale = double(Width) / width;
    // For a 1280 x 720 drawing and a Width of 640 the scale is 0.5 and the image 640 x 360; with
    // that device pixel ratio the canvas still measures 1280 x 720. The height is at least 1: an
    // 8192 x 100 drawing at width 16 would otherwise round to 0.
    QImage picture(Width, std::max(1, int(std::lround(height * scale))), QImage::Format_ARGB32);
    picture.setDevicePixelRatio(scale);
    {
        // The inner block ends the canvas before the image's pixel ratio is changed below.
        TQtCanvas canvas(picture);
        source.Render(canvas, {0.0f, 0.0f, float(width), float(height)});
    }
    // Back to 1, so that the saved or copied picture counts as plain pixels and is not shown at
    // another size by its scale.
    picture.setDevicePixelRatio(1);
    return picture;
}

bool TfrmMain::SavePicture(const QString& Path, int Width, QString& Error) const {
    const QImage picture = Picture(Width);
    if (picture.isNull()) {
        Error = u"there is no drawing to save yet"_s;
        return false;
    }
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // save leaves an existing picture as it was. Each step runs only if the one before it
    // succeeded.
    QSaveFile file(Path);
    if (!file.open(QIODevice::WriteOnly) || !picture.save(&file, "PNG") || !file.commit()) {
        Error = file.errorString();
        return false;
    }
    return true;
}

void TfrmMain::SaveClick() {
    const std::optional<TSurfaceSize> drawing = SurfaceSize();
    if (!drawing)
        return;
    // The size first: the drawing keeps its shape, so the width says it all.
    QDialog ask(this);
    ask.setWindowTitle(u"Save Picture"_s);
    auto* width = new QSpinBox(&ask);
    width->setRange(16, 8192);
    width->setSuffix(u" px"_s);
    // The spin box holds its value within its range, so a drawing shown only 10 pixels wide is
    // offered at 16.
    width->setValue(ShownWidth());
    auto* height = new QLabel(&ask);
    // Uses the same proportion as Picture: for a 1280 x 720 drawing, a width of 1000 gives 562.5,
    // shown as 563.
    const auto showHeight = [&] {
        height->setText(u"%1 px (the drawing is %2 × %3)"_s.arg(std::lround(width->value() * double(drawing->Height) / drawing->Width))
                            .arg(drawing->Width)
                            .arg(drawing->Height));
    };
    connect(width, &QSpinBox::valueChanged, &ask, showHeight);
    // valueChanged reports only later changes, so the first height is filled in by hand.
    showHeight();
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, &ask);
    connect(buttons, &QDialogButtonBox::accepted, &ask, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &ask, &QDialog::reject);
    auto* form = new QFormLayout(&ask);
    form->addRow(u"Width:"_s, width);
    form->addRow(u"Height:"_s, height);
    form->addRow(buttons);
    if (ask.exec() != QDialog::Accepted)
        return;
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    QString path = QFileDialog::getSaveFileName(this, u"Save Picture"_s, folder + u"/drawing.png"_s,
                                                u"PNG pictures (*.png)"_s);
    if (path.isEmpty())
        return;
    // The file is written as PNG whatever its name: "cat" becomes "cat.png", "cat.PNG" stays, and
    // "cat.jpg" becomes "cat.jpg.png".
    if (!path.endsWith(u".png"_s, Qt::CaseInsensitive))
        path += u".png"_s;
    QString error;
    // The dialog is still alive here, so its width can be read. A failure shows in the status line
    // until the next ShowStatus replaces it.
    if (!SavePicture(path, width->value(), error))
        lblStatus->setText(u"Could not save %1: %2"_s.arg(path, error));
}

void TfrmMain::CopyClick() {
    // Copies at the size seen in the window, not at the drawing's own.
    const QImage picture = Picture(ShownWidth());
    if (!picture.isNull())
        QGuiApplication::clipboard()->setImage(picture);
}

void TfrmMain::PeopleClick() {
    if (!fPeople) {
        fPeople = new TfrmPeople(this);
        fPeople->setObjectName(u"frmPeople"_s);
        fPeople->OnRemove = [this](const std::string& Sender) { fHost->Remove(Sender); };
        fPeople->OnRemoveDrawing = [this](const std::string& Sender) { fHost->RemoveDrawingOf(Sender); };
    }
    // The list is filled before the window appears, because the refresh timer is started only for
    // a visible window.
    ShowPeople();
    fPeople->show();
    fPeople->raise();
    fPeople->activateWindow();
}

void TfrmMain::ShowPeople() {
    if (!fPeople)
        return;
    const std::vector<TParticipant> people = fHost->Participants();
    QString summary = people.size() == 1 ? u"1 person is drawing"_s : u"%1 people are drawing"_s.arg(people.size());
    summary += u" (room for %1)."_s.arg(fHost->Room().Capacity());
    if (const int away = fHost->Room().TurnedAway())
        summary += u" %1 turned away because the room was full."_s.arg(away);
    if (fHost->Paused())
        summary += u" Drawing is paused."_s;
    fPeople->SetPeople(people, summary);
}

void TfrmMain::PauseClick() {
    // The host's state decides, not the check marks, which may differ at this moment: the Pause
    // key turns the action but not the button. ShowStatus then sets both from the host.
    fHost->SetPaused(!fHost->Paused());
}

void TfrmMain::ShowCodeClick() {
    const QStringList urls = ReachableUrls();
    // The action's check mark is the request, so callers set it first. With no address to show,
    // the mark is taken back so that the menu does not claim a code is up.
    if (!actShowCode->isChecked() || urls.isEmpty()) {
        actShowCode->setChecked(false);
        imgRoomCode->hide();
        return;
    }
    const QImage code = QrCodeImage(urls.first().toUtf8());
    // The code aims at 80% of the view's shorter side and is enlarged by a whole number, which
    // keeps its squares even. In a 1280 x 720 view the side is 576; a code 33 pixels wide is
    // scaled by 17 to 561. A null image gets scale 1, which avoids dividing by its zero width.
    const int side = std::max(64, int(std::min(viewport->width(), viewport->height()) * 0.8));
    const int scale = code.isNull() ? 1 : std::max(1, side / code.width());
    imgRoomCode->setPixmap(QPixmap::fromImage(code.scaled(code.size() * scale)));
    imgRoomCode->setToolTip(urls.first());
    // The label must have its final size before PlaceOverlays centres it.
    imgRoomCode->adjustSize();
    imgRoomCode->show();
    imgRoomCode->raise();
    PlaceOverlays();
}

// Hidden overlays are skipped, so show comes before this call. In a 1280 x 720 view a notice of
// 300 x 40 goes to x 490 and y 664, which leaves 16 pixels below it.
void TfrmMain::PlaceOverlays() {
    if (pnlClearNotice->isVisibleTo(viewport)) {
        pnlClearNotice->adjustSize();
        pnlClearNotice->move((viewport->width() - pnlClearNotice->width()) / 2,
                             viewport->height() - pnlClearNotice->height() - 16);
    }
    if (imgRoomCode->isVisibleTo(viewport))
        imgRoomCode->move((viewport->width() - imgRoomCode->width()) / 2, (viewport->height() - imgRoomCode->height()) / 2);
}

void TfrmMain::FormKeyDown(QObject*, std::uint16_t& Key, char16_t&, TShiftState) {
    if (Key == vkEscape)
        fFullScreen.Leave(*frmMain, {pnlControl});
}

// ---------------------------------------------------------------------------------- tethering link

// Runs on a network thread of the tethering component: the host answers the name there and
// registers the companion on the UI thread.
void TfrmMain::TetheringAppProfileAfterConnectProfile(QObject*, const TTetheringProfileInfo& AProfileInfo) {
    // As this is a network thread, nothing here may touch a widget.
    fHost->AfterConnectProfile(AProfileInfo);
}

// The drawing's size: the drawing surface's when it first had an area. Whatever the window does
// afterwards, the drawing keeps that shape; the surface shows it whole, with margins.
std::optional<TSurfaceSize> TfrmMain::SurfaceSize() const {
    // Until the drawing has a size of its own, the view's current size stands in for it.
    const std::optional<QSize> drawing = viewport->DrawingSize();
    const QSize size = drawing ? *drawing : viewport->size();
    if (size.isEmpty())
        return std::nullopt;
    // The empty check above has ruled out zero and negative sides, so the cast to unsigned keeps
    // the value. Each side is limited to MaxSide on its own.
    const auto side = [](int Value) {
        return std::min(static_cast<std::uint32_t>(Value), TSurfaceSize::MaxSide);
    };
    return TSurfaceSize{side(size.width()), side(size.height())};
}

// Rebuilds the whole line from the host's state, so callers need not say what changed. A desktop
// named Hall with three people and drawing paused reads "Hall · 3 people connected · drawing
// paused".
void TfrmMain::ShowStatus() {
    const int count = fHost->ConnectedCompanions();
    QString text = count == 0   ? u"no one connected"_s
                   : count == 1 ? u"1 person connected"_s
                                : u"%1 people connected"_s.arg(count);
    if (const int away = fHost->Room().TurnedAway())
        text += u" · %1 turned away (the room holds %2)"_s.arg(away).arg(fHost->Room().Capacity());
    if (fHost->Paused())
        text += u" · drawing paused"_s;
    const QString name = SafeRemoteText(DesktopName());
    if (!name.isEmpty())
        text = u"%1 · %2"_s.arg(name, text);
    if (fHost->NeedsAccessCode())
        text += u" · pairing needs the access code"_s;
    if (fHost->DrawingFull())
        text += u" · the drawing is full: undo or clear to draw on"_s;
    lblStatus->setText(text);
    // The label may be narrower than its text, so the tooltip carries all of it.
    lblStatus->setToolTip(text);
    if (fPhone)
        fPhone->SetAccessCodeNeeded(fHost->NeedsAccessCode());
    btnPause->setChecked(fHost->Paused());
    btnPause->setText(fHost->Paused() ? u"Resume"_s : u"Pause"_s);
    // Setting the check mark does not emit triggered, so this cannot call PauseClick and pause or
    // resume again.
    actPause->setChecked(fHost->Paused());
}

void TfrmMain::TetheringAppProfileResourceReceived(QObject*, const TRemoteResource& AResource) {
    fHost->ResourceReceived(AResource);
}

void TfrmMain::TetheringManagerUnPairManager(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    fHost->UnPairManager(AManagerInfo);
}

void TfrmMain::TetheringManagerRemoteManagerShutdown(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    fHost->RemoteManagerShutdown(AManagerInfo);
}
