#include "app/formMain.h"

#include "app/DesktopOptions.h"
#include "app/formPhone.h"
#include "link/AppProtocol.h"
#include "link/SafeText.h"
#include "tethering/TetheringHandOff.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLabel>
#include <QLoggingCategory>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

using namespace Qt::StringLiterals;

TfrmMain* frmMain = nullptr;

namespace {

// How long the resizes of one change of the surface are gathered before companions are told the
// result: a full-screen switch resizes it twice within a few event-loop turns, a dragged window edge
// many times a second.
constexpr int SurfaceSettleMs = 50;

} // namespace

// QT_LOGGING_RULES="zelvane.desktop.paint.debug=true" reports what each repaint of the drawing costs;
// "zelvane.desktop.link.debug=true" every message from a companion that the desktop does not use.
Q_LOGGING_CATEGORY(lcPaint, "zelvane.desktop.paint", QtWarningMsg)
Q_LOGGING_CATEGORY(lcLink, "zelvane.desktop.link", QtWarningMsg)

TfrmMain::TfrmMain() {
    BuildComponents();
}

TfrmMain::~TfrmMain() {
    Destroy();
    // The tethering components go first, while the rest of the window still stands: their threads
    // may be waiting to hand an event to this window.
    delete TetheringAppProfile;
    TetheringAppProfile = nullptr;
    delete TetheringManager;
    TetheringManager = nullptr;
    // Its sockets close without calling back into a window that is going.
    delete WebServer;
    WebServer = nullptr;
}

// The window's layout: a 640 x 480 client area, a 49-high toolbar with an 89-wide "Full Screen" button
// at its left end and "Phone" right after it, and the drawing surface taking the rest.
void TfrmMain::BuildComponents() {
    SetCaption(u"Zelvane Desktop"_s);
    resize(640, 480);

    viewport = new TSceneView(this);
    viewport->setObjectName(u"viewport"_s);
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

    lblStatus = new QLabel(pnlControl);
    lblStatus->setObjectName(u"lblStatus"_s);
    QFont small = lblStatus->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    lblStatus->setFont(small);
    lblStatus->setTextFormat(Qt::PlainText);
    // The status gives way when the window narrows: it must not set the window's least width.
    lblStatus->setMinimumWidth(1);

    auto* toolbar = new QHBoxLayout(pnlControl);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(0);
    toolbar->addWidget(btnFullScreen);
    toolbar->addWidget(btnPhone);
    toolbar->addSpacing(10);
    toolbar->addWidget(lblStatus);
    toolbar->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(pnlControl);
    layout->addWidget(viewport, 1);

    TetheringManager = new TTetheringManager(this);
    TetheringManager->setObjectName(u"TetheringManager"_s);
    TetheringManager->SetText(u"TetheringManager"_s);
    TetheringManager->SetAllowedAdapters(u"Network"_s);
    // Companions show the name while they search, before any connection says it.
    TetheringManager->SetDisplayName(DesktopName());

    TetheringAppProfile = new TTetheringAppProfile(this);
    TetheringAppProfile->setObjectName(u"TetheringAppProfile"_s);
    TetheringAppProfile->SetManager(TetheringManager);
    TetheringAppProfile->SetText(u"TetheringAppProfile"_s);
    TetheringAppProfile->SetGroup(AppProtocol::Group);

    WebServer = new TWebCompanionServer(this);
    WebServer->setObjectName(u"WebServer"_s);
    WebServer->SetDesktopName(DesktopName());
    WebServer->OnMessage = [this](const std::string& Sender, TAppMessage Message) {
        return CompanionMessage(Sender, std::move(Message), u"page action"_s);
    };
    // A page that went away leaves its drawing, but not a stroke it was still drawing.
    WebServer->OnPageGone = [this](const std::string& Sender) { viewport->DropLiveStroke(Sender); };
    WebServer->OnPagesChanged = [this] { ShowStatus(); };
    WebServer->OnTokenChanged = [this](const QByteArray& Token) {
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
    viewport->OnPainted = [this](std::int64_t PaintNs, const QRegion&) {
        qCDebug(lcPaint, "%u actions painted in %.3f ms", fScene ? fScene->ActionCount() : 0u, PaintNs / 1e6);
    };
    TetheringAppProfile->OnResourceReceived = [this](QObject* Sender, const TRemoteResource& AResource) {
        TetheringAppProfileResourceReceived(Sender, AResource);
    };
    TetheringAppProfile->OnAfterConnectProfile = [this](QObject* Sender, const TTetheringProfileInfo& AProfileInfo) {
        TetheringAppProfileAfterConnectProfile(Sender, AProfileInfo);
    };

    fSurfaceTimer.setSingleShot(true);
    fSurfaceTimer.setInterval(SurfaceSettleMs);
    fSurfaceTimer.callOnTimeout(this, [this] { TellSurfaceSize(); });
    viewport->installEventFilter(this);
    ShowStatus();
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
    // Started, not restarted: while an edge is dragged companions follow a few times a second
    // rather than only once it stops.
    // The page's server is told even with no page open, so that the next page's Welcome is right.
    if (Watched == viewport && Event->type() == QEvent::Resize &&
        (!fCompanions.isEmpty() || WebServer->IsListening()) && !fSurfaceTimer.isActive())
        fSurfaceTimer.start();
    return TForm::eventFilter(Watched, Event);
}

void TfrmMain::FormCreate(QObject*) {
    fScene = std::make_unique<TScene>();
    fScene->SetStoreLimit(AtStart.Budgets.SceneMemoryBytes);
    TetheringManager->SetBudgets(AtStart.Budgets.Tethering);
    if (!AtStart.AccessCode.isEmpty())
        SetAccessCode(AtStart.AccessCode);
    if (AtStart.WebPort == 0)
        return;
    QString error;
    if (!StartWebPage(QHostAddress::Any, AtStart.WebPort, AtStart.WebToken, error)) {
        fWebPageOff = u"The drawing page could not use port %1: %2."_s.arg(AtStart.WebPort).arg(error);
        std::fprintf(stderr,
                     "ZelvaneDesktop: the drawing page cannot listen on port %u (%s); running without it. "
                     "Choose another port with --web-port N, or turn it off with --web-port 0.\n",
                     unsigned(AtStart.WebPort), qPrintable(error));
        std::fflush(stderr);
        return;
    }
    fSaveWebToken = true;
    if (WebServer->Token() != AtStart.WebToken)
        DesktopOptions::SaveWebToken(WebServer->Token());
    for (const QString& url : WebPageUrls())
        std::printf("Drawing page: %s\n", qPrintable(url));
    std::fflush(stdout);
}

bool TfrmMain::StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error) {
    WebServer->SetToken(Token);
    if (!WebServer->Listen(Address, Port, Error))
        return false;
    WebServer->SetSurfaceSize(SurfaceSize());
    ShowPhoneAddresses();
    return true;
}

void TfrmMain::FormDestroy(QObject*) {
    fScene.reset();
}

void TfrmMain::viewportPaint(QObject*, TCanvas& Canvas, const TRectF& ARect) {
    if (!fScene)
        return;
    viewport->PaintScene(*fScene, Canvas, ARect);
}

void TfrmMain::RepaintScene() {
    viewport->SceneChanged();
}

// ------------------------------------------------------------------------------- full-screen mode

void TfrmMain::btnFullScreenClick(QObject*) {
    fFullScreen.Enter(*frmMain, {pnlControl});
}

void TfrmMain::btnPhoneClick(QObject*) {
    if (!fPhone) {
        fPhone = new TfrmPhone(this);
        fPhone->setObjectName(u"frmPhone"_s);
        fPhone->OnNewAddress = [this](QObject*) { WebServer->RenewToken(); };
    }
    ShowPhoneAddresses();
    fPhone->show();
    fPhone->raise();
    fPhone->activateWindow();
}

void TfrmMain::ShowPhoneAddresses() {
    if (fPhone)
        fPhone->SetAddresses(WebPageUrls(), fWebPageOff);
}

void TfrmMain::FormKeyDown(QObject*, std::uint16_t& Key, char16_t&, TShiftState) {
    if (Key == vkEscape)
        fFullScreen.Leave(*frmMain, {pnlControl});
}

// ---------------------------------------------------------------------------------- tethering link

QString TfrmMain::DesktopName() {
    if (qEnvironmentVariableIsSet("COMPUTERNAME"))
        return qEnvironmentVariable("COMPUTERNAME");
    return QHostInfo::localHostName();
}

// Runs on a network thread of the tethering component: touches neither the scene nor the window. The
// name goes without waiting for its acknowledgement: companions connect one after another on that
// thread, and one that never answers must not hold back the name of the next. Sends to one companion
// go out in the order they are made, so the surface size, which the UI thread sends after this, still
// follows the name.
void TfrmMain::TetheringAppProfileAfterConnectProfile(QObject*, const TTetheringProfileInfo& AProfileInfo) {
    [[maybe_unused]] std::future<bool> sent =
        TetheringAppProfile->SendStringAsync(AProfileInfo, AppProtocol::DesktopNameHint, DesktopName());
    TetheringHandOff::Invoke(this, [this, AProfileInfo] { CompanionConnected(AProfileInfo); });
}

std::optional<TSurfaceSize> TfrmMain::SurfaceSize() const {
    const QSize size = viewport->size();
    if (size.isEmpty())
        return std::nullopt;
    const auto side = [](int Value) {
        return std::min(static_cast<std::uint32_t>(Value), TSurfaceSize::MaxSide);
    };
    return TSurfaceSize{side(size.width()), side(size.height())};
}

void TfrmMain::CompanionConnected(const TTetheringProfileInfo& Profile) {
    // A companion that went between the connection and now was already taken off.
    const TTetheringManagerInfoList paired = TetheringManager->PairedManagers();
    if (std::none_of(paired.begin(), paired.end(), [&](const TTetheringManagerInfo& Manager) {
            return Manager.ManagerIdentifier == Profile.ManagerIdentifier;
        }))
        return;
    fCompanions.insert(Profile.ManagerIdentifier, TConnectedCompanion{Profile, std::nullopt});
    TellSurfaceSize();
    ShowStatus();
}

void TfrmMain::CompanionGone(const QString& Manager) {
    if (fCompanions.remove(Manager) > 0)
        ShowStatus();
}

// Never waits for the companions: each send goes out on the tethering component's threads, in order
// with the others to the same companion, and one that fails changes nothing here.
void TfrmMain::TellSurfaceSize() {
    fSurfaceTimer.stop();
    const std::optional<TSurfaceSize> size = SurfaceSize();
    if (!size)
        return;
    WebServer->SetSurfaceSize(size);
    const QByteArray payload = AppProtocol::EncodeSurfaceSize(*size);
    for (TConnectedCompanion& companion : fCompanions) {
        if (companion.Told == size)
            continue;
        TMemoryStream stream(std::vector<std::uint8_t>(payload.begin(), payload.end()));
        [[maybe_unused]] std::future<bool> sent =
            TetheringAppProfile->SendStreamAsync(companion.Profile, AppProtocol::DesktopSurfaceHint, stream);
        companion.Told = size;
    }
}

void TfrmMain::ShowStatus() {
    const qsizetype count = fCompanions.size() + WebServer->OpenPages();
    QString text = count == 0   ? u"no companion connected"_s
                   : count == 1 ? u"1 companion connected"_s
                                : u"%1 companions connected"_s.arg(count);
    const QString name = SafeRemoteText(DesktopName());
    if (!name.isEmpty())
        text = u"%1 · %2"_s.arg(name, text);
    if (fNeedsAccessCode)
        text += u" · pairing needs the access code"_s;
    if (fDrawingFull)
        text += u" · the drawing is full: undo or clear to draw on"_s;
    lblStatus->setText(text);
}

void TfrmMain::SetAccessCode(const QString& Code) {
    TetheringManager->SetPassword(Code);
    WebServer->SetAccessCode(Code);
    fNeedsAccessCode = !Code.isEmpty();
    ShowStatus();
}

void TfrmMain::TetheringAppProfileResourceReceived(QObject*, const TRemoteResource& AResource) {
    const QString refusal = CompanionMessage(AResource.Profile().ManagerIdentifier.toStdString(),
                                             AppProtocol::Decode(AResource), AResource.Hint());
    if (!refusal.isEmpty())
        AResource.Refuse(refusal);
}

QString TfrmMain::CompanionMessage(const std::string& Sender, TAppMessage Message, const QString& Hint) {
    // An event that slips in while the window is being destroyed finds no scene.
    if (!fScene)
        return {};
    switch (Message.Kind) {
    case TAppMessageKind::amSceneAction: {
        // The finished stroke takes the place of the stroke in progress: never both shown, never
        // neither (the view keeps showing it until its picture is drawn). A refused stroke takes its
        // stroke in progress with it, so the person drawing sees that it did not land.
        const TSceneActionType kind = Message.Action.Action;
        if (kind == saClear)
            viewport->DropLiveStroke(Sender);
        const std::uint32_t points = Message.Action.PointCount;
        if (!fScene->AddAction(std::move(Message.Action))) {
            if (kind == saFreehand)
                viewport->DropLiveStroke(Sender);
            qCWarning(lcLink).noquote() << "drawing full: refused an action of" << points << "points from"
                                        << QString::fromStdString(Sender) << "(" << fScene->StoredBytes()
                                        << "of" << fScene->StoreLimit() << "bytes stored)";
            RepaintScene();
            SetDrawingFull(true);
            return u"the drawing is full: undo or clear to draw on"_s;
        }
        if (kind == saUndo || kind == saClear)
            SetDrawingFull(false);
        if (kind == saFreehand)
            viewport->LiveStrokeStored(Sender, *fScene);
        RepaintScene();
        break;
    }
    case TAppMessageKind::amStrokeProgress:
        if (Message.Progress.Op == spCancel)
            viewport->CancelLiveStroke(Sender, Message.Progress.Stroke);
        else
            viewport->UpdateLiveStroke(Sender, Message.Progress.Stroke, Message.Progress.First, Message.Progress.Points);
        break;
    case TAppMessageKind::amDesktopName:
    case TAppMessageKind::amDesktopSurface:
    case TAppMessageKind::amIgnored:
        qCDebug(lcLink).noquote() << "ignored" << Hint << "from" << QString::fromStdString(Sender) << ":"
                                  << (Message.Reason.isEmpty() ? u"not for a desktop"_s : Message.Reason);
        break;
    }
    return {};
}

void TfrmMain::SetDrawingFull(bool Full) {
    if (fDrawingFull == Full)
        return;
    fDrawingFull = Full;
    ShowStatus();
}

void TfrmMain::TetheringManagerUnPairManager(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    if (!fScene)
        return;
    CompanionGone(AManagerInfo.ManagerIdentifier);
    viewport->DropLiveStroke(AManagerInfo.ManagerIdentifier.toStdString());
    fScene->Clear();
    SetDrawingFull(false);
    RepaintScene();
}

// A companion that went away leaves its drawing, but not a stroke it was still drawing.
void TfrmMain::TetheringManagerRemoteManagerShutdown(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    CompanionGone(AManagerInfo.ManagerIdentifier);
    viewport->DropLiveStroke(AManagerInfo.ManagerIdentifier.toStdString());
}
