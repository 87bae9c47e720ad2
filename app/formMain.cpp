#include "app/formMain.h"

#include "platform/QtCanvas.h"

#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QHostInfo>
#include <QLoggingCategory>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

TfrmMain* frmMain = nullptr;

// QT_LOGGING_RULES="zelvane.desktop.paint.debug=true" reports what each repaint of the drawing costs.
Q_LOGGING_CATEGORY(lcPaint, "zelvane.desktop.paint", QtWarningMsg)

namespace {

const QString SceneUpdateHint = u"SceneUpdate"_s;
const QString DesktopNameHint = u"DesktopName"_s;

} // namespace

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

    viewport = new TDrawingSurface(this);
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

    TetheringAppProfile = new TTetheringAppProfile(this);
    TetheringAppProfile->setObjectName(u"TetheringAppProfile"_s);
    TetheringAppProfile->SetManager(TetheringManager);
    TetheringAppProfile->SetText(u"TetheringAppProfile"_s);
    TetheringAppProfile->SetGroup(u"Zelvane"_s);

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
    TetheringAppProfile->OnResourceReceived = [this](QObject* Sender, const TRemoteResource& AResource) {
        TetheringAppProfileResourceReceived(Sender, AResource);
    };
    TetheringAppProfile->OnAfterConnectProfile = [this](QObject* Sender, const TTetheringProfileInfo& AProfileInfo) {
        TetheringAppProfileAfterConnectProfile(Sender, AProfileInfo);
    };
}

void TfrmMain::FormCreate(QObject*) {
    fFullScreenMode = false;
    fScene = std::make_unique<TScene>();
}

void TfrmMain::FormDestroy(QObject*) {
    fScene.reset();
    fLayer.Invalidate();
}

void TfrmMain::viewportPaint(QObject*, TCanvas& Canvas, const TRectF& ARect) {
    if (!fScene)
        return;
    // The picture gives the same pixels as a full replay at a fraction of the cost; any other canvas
    // gets the replay itself.
    if (auto* qtCanvas = dynamic_cast<TQtCanvas*>(&Canvas)) {
        QElapsedTimer timer;
        timer.start();
        QPainter& painter = qtCanvas->Painter();
        fLayer.Paint(painter, *fScene, QSize(Canvas.Width(), Canvas.Height()), painter.device()->devicePixelRatioF());
        qCDebug(lcPaint, "%u actions painted in %.3f ms", fScene->ActionCount(), timer.nsecsElapsed() / 1e6);
    } else {
        fScene->Render(Canvas, ARect);
    }
}

void TfrmMain::RepaintScene() {
    viewport->InvalidateRect(viewport->ClipRect());
}

// ------------------------------------------------------------------------------- full-screen mode

void TfrmMain::btnFullScreenClick(QObject*) {
    if (fFullScreenMode)
        return;
    fWindowWidth = frmMain->Width();
    fWindowHeight = frmMain->Height();
    fWindowLeft = frmMain->Left();
    fWindowTop = frmMain->Top();
    pnlControl->setVisible(false);
    frmMain->SetBorderStyle(TFormBorderStyle::None);
    frmMain->SetWindowState(TWindowState::wsMaximized);
    fFullScreenMode = true;
}

void TfrmMain::FormKeyDown(QObject*, std::uint16_t& Key, char16_t&, TShiftState) {
    if (Key != vkEscape || !fFullScreenMode)
        return;
    pnlControl->setVisible(true);
    frmMain->SetBorderStyle(TFormBorderStyle::Sizeable);
    frmMain->SetWindowState(TWindowState::wsNormal);
    frmMain->SetWidth(fWindowWidth);
    frmMain->SetHeight(fWindowHeight);
    frmMain->SetTop(fWindowTop);
    frmMain->SetLeft(fWindowLeft);
    fFullScreenMode = false;
}

// ---------------------------------------------------------------------------------- tethering link

QString TfrmMain::DesktopName() {
    if (qEnvironmentVariableIsSet("COMPUTERNAME"))
        return qEnvironmentVariable("COMPUTERNAME");
    return QHostInfo::localHostName();
}

// Runs on a network thread of the tethering component: touches neither the scene nor the window.
void TfrmMain::TetheringAppProfileAfterConnectProfile(QObject*, const TTetheringProfileInfo& AProfileInfo) {
    TetheringAppProfile->SendString(AProfileInfo, DesktopNameHint, DesktopName());
}

void TfrmMain::TetheringAppProfileResourceReceived(QObject*, const TRemoteResource& AResource) {
    if (AResource.Hint() != SceneUpdateHint)
        return;
    TStream* stream = AResource.Value().AsStream();
    // A string sent as a scene update carries no action.
    if (!stream)
        return;
    stream->SetPosition(0);
    if (stream->Size() <= 0)
        return;
    TSceneAction action;
    // Only a whole action is applied; bytes after it are not read.
    if (!TScene::ActionFromStream(action, *stream))
        return;
    // An event that slips in while the window is being destroyed finds no scene.
    if (!fScene)
        return;
    fScene->AddAction(std::move(action));
    RepaintScene();
}

void TfrmMain::TetheringManagerUnPairManager(QObject*, const TTetheringManagerInfo&) {
    if (!fScene)
        return;
    fScene->Clear();
    RepaintScene();
}
