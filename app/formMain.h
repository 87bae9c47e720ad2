#pragma once

#include "app/DesktopBudgets.h"
#include "host/DesktopHost.h"
#include "link/AppProtocol.h"
#include "platform/Forms.h"
#include "scene/uScene.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"
#include "view/SceneView.h"
#include "web/WebCompanionServer.h"

#include <QTimer>

#include <memory>
#include <optional>

class QLabel;
class TfrmPhone;

// What the desktop's window starts with (see TfrmMain::AtStart).
struct TDesktopStart {
    // The access code; empty, anyone may pair.
    QString AccessCode;
    // The drawing page's port (0: none) and saved token: the window starts the page on every local
    // address, prints its addresses and saves the token when it is a new one.
    quint16 WebPort = 0;
    QByteArray WebToken;
    // What others on the network may make the desktop hold, for the scene and the tethering manager.
    TDesktopBudgets Budgets;
};

// The main window: a toolbar with "Full Screen" and "Phone" above the drawing surface. The desktop's
// core, the scene and the companions drawing on it, is its host's (TDesktopHost); the window binds the
// components' events to its handlers, hands them to the host and shows what the host reports.
class TfrmMain : public TForm {
    Q_OBJECT

public:
    // Components, created and owned by the window.
    TSceneView* viewport;
    TPanel* pnlControl;
    TSpeedButton* btnFullScreen;
    // Right after "Full Screen": opens the window with the drawing page's address.
    TSpeedButton* btnPhone;
    // Beside "Full Screen": the desktop's name and how many companions are connected.
    QLabel* lblStatus;
    // The host's, through which a companion draws on the window.
    TTetheringManager* TetheringManager;
    TTetheringAppProfile* TetheringAppProfile;
    // The host's, through which a browser does. Listens only once StartWebPage has been called.
    TWebCompanionServer* WebServer;

    TfrmMain();
    ~TfrmMain() override;

    // Event handlers, bound in the constructor.
    void btnFullScreenClick(QObject* Sender);
    void btnPhoneClick(QObject* Sender);
    void FormKeyDown(QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift);
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void viewportPaint(QObject* Sender, TCanvas& Canvas, const TRectF& ARect);
    void TetheringAppProfileResourceReceived(QObject* Sender, const TRemoteResource& AResource);
    void TetheringAppProfileAfterConnectProfile(QObject* Sender, const TTetheringProfileInfo& AProfileInfo);
    void TetheringManagerUnPairManager(QObject* Sender, const TTetheringManagerInfo& AManagerInfo);
    void TetheringManagerRemoteManagerShutdown(QObject* Sender, const TTetheringManagerInfo& AManagerInfo);

    // Applies one message of a companion or a page (see TDesktopHost::Receive). Returns why it was not
    // taken (the drawing is full), or an empty string.
    QString CompanionMessage(const std::string& Sender, TAppMessage Message, const QString& Hint) {
        return fHost->Receive(Sender, std::move(Message), Hint);
    }

    // Serves the drawing page on Address and Port; false with Error set when it cannot listen. Uses
    // the token given, when it is well formed, and makes one otherwise.
    bool StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error);
    // The page's address on each local address; empty while the page is off.
    QStringList WebPageUrls() const { return WebServer->PageUrls(); }
    TfrmPhone* PhoneWindow() const { return fPhone; }

    TDesktopHost& Host() { return *fHost; }
    // Read-only views for tests and tools.
    const TScene* Scene() const { return fHost->Scene(); }
    bool FullScreenMode() const { return fFullScreen.Active(); }
    int ConnectedCompanions() const { return fHost->ConnectedCompanions(); }
    // The drawing surface's size as companions are told it; nothing while it has no area.
    std::optional<TSurfaceSize> SurfaceSize() const;

    // Companions must prove they know Code to pair; empty, anyone on the network may. The toolbar says
    // which it is.
    void SetAccessCode(const QString& Code) { fHost->SetAccessCode(Code); }
    bool NeedsAccessCode() const { return fHost->NeedsAccessCode(); }
    bool DrawingFull() const { return fHost->DrawingFull(); }
    // The most the stored drawing may take from now on, in bytes (0: no limit). What is stored stays.
    void SetSceneMemory(std::int64_t Bytes) { fHost->SetSceneMemory(Bytes); }
    // What the program was started with; FormCreate applies it.
    static inline TDesktopStart AtStart;

    // The name announced to a connecting companion: COMPUTERNAME when it is set (even to an empty
    // value), otherwise this machine's host name.
    static QString DesktopName() { return TDesktopHost::DesktopName(); }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildComponents();
    void ShowStatus();
    void ShowPhoneAddresses();

    TFullScreenMode fFullScreen;
    TDesktopHost* fHost; // child, deleted first
    // Gathers the resizes of one change (full screen hides the toolbar, then maximises) into one send.
    QTimer fSurfaceTimer;
    TfrmPhone* fPhone = nullptr; // child window, made when first shown
    // Why the page is off, for the Phone window.
    QString fWebPageOff = QStringLiteral("The drawing page is off (--web-port 0).");
    // Whether a renewed token goes to the settings file: only for the page the program started.
    bool fSaveWebToken = false;
};

// The main window of the program, set by the application when it creates the window.
extern TfrmMain* frmMain;
