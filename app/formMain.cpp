#include "app/formMain.h"

#include "link/AppProtocol.h"

#include <QHBoxLayout>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

TfrmMain* frmMain = nullptr;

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
}

// The window's layout: a 640 x 480 client area, a 49-high toolbar with an 89-wide "Full Screen" button
// at its left end, and the drawing surface taking the rest.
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

    auto* toolbar = new QHBoxLayout(pnlControl);
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(0);
    toolbar->addWidget(btnFullScreen);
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

    OnCreate = [this](QObject* Sender) { FormCreate(Sender); };
    OnDestroy = [this](QObject* Sender) { FormDestroy(Sender); };
    OnKeyDown = [this](QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift) {
        FormKeyDown(Sender, Key, KeyChar, Shift);
    };
    btnFullScreen->OnClick = [this](QObject* Sender) { btnFullScreenClick(Sender); };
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
}

void TfrmMain::FormCreate(QObject*) {
    fScene = std::make_unique<TScene>();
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

// Runs on a network thread of the tethering component: touches neither the scene nor the window.
void TfrmMain::TetheringAppProfileAfterConnectProfile(QObject*, const TTetheringProfileInfo& AProfileInfo) {
    TetheringAppProfile->SendString(AProfileInfo, AppProtocol::DesktopNameHint, DesktopName());
}

void TfrmMain::TetheringAppProfileResourceReceived(QObject*, const TRemoteResource& AResource) {
    // An event that slips in while the window is being destroyed finds no scene.
    if (!fScene)
        return;
    TAppMessage message = AppProtocol::Decode(AResource);
    const std::string sender = AResource.Profile().ManagerIdentifier.toStdString();
    switch (message.Kind) {
    case TAppMessageKind::amSceneAction:
        // The finished stroke takes the place of the stroke in progress in one repaint: never both
        // shown, never neither.
        if (message.Action.Action == saFreehand || message.Action.Action == saClear)
            viewport->DropLiveStroke(sender);
        fScene->AddAction(std::move(message.Action));
        RepaintScene();
        break;
    case TAppMessageKind::amStrokeProgress:
        if (message.Progress.Op == spCancel)
            viewport->CancelLiveStroke(sender, message.Progress.Stroke);
        else
            viewport->UpdateLiveStroke(sender, message.Progress.Stroke, message.Progress.First, message.Progress.Points);
        break;
    case TAppMessageKind::amDesktopName:
    case TAppMessageKind::amIgnored:
        qCDebug(lcLink).noquote() << "ignored" << AResource.Hint() << "from" << AResource.Profile().ManagerIdentifier
                                  << ":" << (message.Reason.isEmpty() ? u"not for a desktop"_s : message.Reason);
        break;
    }
}

void TfrmMain::TetheringManagerUnPairManager(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    if (!fScene)
        return;
    viewport->DropLiveStroke(AManagerInfo.ManagerIdentifier.toStdString());
    fScene->Clear();
    RepaintScene();
}

// A companion that went away leaves its drawing, but not a stroke it was still drawing.
void TfrmMain::TetheringManagerRemoteManagerShutdown(QObject*, const TTetheringManagerInfo& AManagerInfo) {
    viewport->DropLiveStroke(AManagerInfo.ManagerIdentifier.toStdString());
}
