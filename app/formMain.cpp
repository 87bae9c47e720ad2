#include "app/formMain.h"

#include "app/DesktopOptions.h"
#include "app/formPhone.h"
#include "link/SafeText.h"

#include <QEvent>
#include <QHBoxLayout>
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

// QT_LOGGING_RULES="zelvane.desktop.paint.debug=true" reports what each repaint of the drawing costs.
Q_LOGGING_CATEGORY(lcPaint, "zelvane.desktop.paint", QtWarningMsg)

TfrmMain::TfrmMain() {
    BuildComponents();
}

TfrmMain::~TfrmMain() {
    Destroy();
    // The host goes first, while the rest of the window still stands: the tethering threads may be
    // waiting to hand an event to this window, and the page's sockets close without calling back
    // into a window that is going.
    TetheringAppProfile = nullptr;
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

    fHost = new TDesktopHost(this);
    TetheringManager = &fHost->TetheringManager();
    TetheringAppProfile = &fHost->TetheringAppProfile();
    WebServer = &fHost->WebServer();
    fHost->OnSceneChanged = [this] { viewport->SceneChanged(); };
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
    fHost->OnStatusChanged = [this] { ShowStatus(); };
    fHost->OnDrawingFullChanged = [this](bool) { ShowStatus(); };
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

    fSurfaceTimer.setSingleShot(true);
    fSurfaceTimer.setInterval(SurfaceSettleMs);
    fSurfaceTimer.callOnTimeout(this, [this] { fHost->TellSurfaceSize(); });
    viewport->installEventFilter(this);
    ShowStatus();
}

bool TfrmMain::eventFilter(QObject* Watched, QEvent* Event) {
    // The drawing takes its size from the surface's first: the host knows it at once, for a companion
    // that connects meanwhile, and the others are told when the timer runs out. The page's server is
    // told even with no page open, so that the next page's Welcome is right.
    if (Watched == viewport && Event->type() == QEvent::Resize && !viewport->DrawingSize() &&
        !viewport->size().isEmpty()) {
        const std::optional<TSurfaceSize> size = SurfaceSize();
        viewport->SetDrawingSize(QSize(int(size->Width), int(size->Height)));
        fHost->SetSurfaceSize(size);
        if (fHost->HasSurfaceAudience() && !fSurfaceTimer.isActive())
            fSurfaceTimer.start();
    }
    return TForm::eventFilter(Watched, Event);
}

void TfrmMain::FormCreate(QObject*) {
    fHost->OpenScene(AtStart.Budgets.SceneMemoryBytes);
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
    TScene* scene = fHost->Scene();
    if (!scene)
        return;
    viewport->PaintScene(*scene, Canvas, ARect);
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

// Runs on a network thread of the tethering component: the host answers the name there and
// registers the companion on the UI thread.
void TfrmMain::TetheringAppProfileAfterConnectProfile(QObject*, const TTetheringProfileInfo& AProfileInfo) {
    fHost->AfterConnectProfile(AProfileInfo);
}

// The drawing's size: the drawing surface's when it first had an area. Whatever the window does
// afterwards, the drawing keeps that shape; the surface shows it whole, with margins.
std::optional<TSurfaceSize> TfrmMain::SurfaceSize() const {
    const std::optional<QSize> drawing = viewport->DrawingSize();
    const QSize size = drawing ? *drawing : viewport->size();
    if (size.isEmpty())
        return std::nullopt;
    const auto side = [](int Value) {
        return std::min(static_cast<std::uint32_t>(Value), TSurfaceSize::MaxSide);
    };
    return TSurfaceSize{side(size.width()), side(size.height())};
}

void TfrmMain::ShowStatus() {
    const int count = fHost->ConnectedCompanions();
    QString text = count == 0   ? u"no companion connected"_s
                   : count == 1 ? u"1 companion connected"_s
                                : u"%1 companions connected"_s.arg(count);
    const QString name = SafeRemoteText(DesktopName());
    if (!name.isEmpty())
        text = u"%1 · %2"_s.arg(name, text);
    if (fHost->NeedsAccessCode())
        text += u" · pairing needs the access code"_s;
    if (fHost->DrawingFull())
        text += u" · the drawing is full: undo or clear to draw on"_s;
    lblStatus->setText(text);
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
