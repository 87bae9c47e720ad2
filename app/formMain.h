#pragma once

#include "app/DesktopBudgets.h"
#include "link/AppProtocol.h"
#include "platform/Forms.h"
#include "scene/uScene.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"
#include "view/SceneView.h"
#include "web/WebCompanionServer.h"

#include <QHash>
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

// The main window: a toolbar with "Full Screen" and "Phone" above the drawing surface; the tethering
// manager and app profile through which a companion draws on it, and the drawing page's server through
// which a browser does.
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
    TTetheringManager* TetheringManager;
    TTetheringAppProfile* TetheringAppProfile;
    // Listens only once StartWebPage has been called.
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

    // Every app-protocol message from a companion, a tethering resource or an action of the drawing
    // page alike, enters the scene here. Sender names the companion (its manager's identifier, or
    // "web:" and the page's id); Hint is what the log calls the message.
    // Applies one message of a companion or a page. Returns why it was not taken (the drawing is
    // full), or an empty string.
    QString CompanionMessage(const std::string& Sender, TAppMessage Message, const QString& Hint);


    // Serves the drawing page on Address and Port; false with Error set when it cannot listen. Uses
    // the token given, when it is well formed, and makes one otherwise.
    bool StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error);
    // The page's address on each local address; empty while the page is off.
    QStringList WebPageUrls() const { return WebServer->PageUrls(); }
    TfrmPhone* PhoneWindow() const { return fPhone; }

    // Read-only views for tests and tools.
    const TScene* Scene() const { return fScene.get(); }
    bool FullScreenMode() const { return fFullScreen.Active(); }
    int ConnectedCompanions() const { return int(fCompanions.size()); }
    // The drawing surface's size as companions are told it; nothing while it has no area.
    std::optional<TSurfaceSize> SurfaceSize() const;

    // Companions must prove they know Code to pair; empty, anyone on the network may. The toolbar says
    // which it is.
    void SetAccessCode(const QString& Code);
    bool NeedsAccessCode() const { return fNeedsAccessCode; }
    bool DrawingFull() const { return fDrawingFull; }
    // The most the stored drawing may take from now on, in bytes (0: no limit). What is stored stays.
    void SetSceneMemory(std::int64_t Bytes) { fScene->SetStoreLimit(Bytes); }
    // What the program was started with; FormCreate applies it.
    static inline TDesktopStart AtStart;

    // The name announced to a connecting companion: COMPUTERNAME when it is set (even to an empty
    // value), otherwise this machine's host name.
    static QString DesktopName();

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override;

private:
    void BuildComponents();
    void RepaintScene();
    void ShowStatus();
    void SetDrawingFull(bool Full);
    // On the UI thread, once the connect handler has announced the name to Profile.
    void CompanionConnected(const TTetheringProfileInfo& Profile);
    void CompanionGone(const QString& Manager);
    // Tells every connected companion the surface's size, unless it was told that size already.
    void TellSurfaceSize();
    void ShowPhoneAddresses();

    TFullScreenMode fFullScreen;
    bool fNeedsAccessCode = false;
    bool fDrawingFull = false;
    std::unique_ptr<TScene> fScene;
    struct TConnectedCompanion {
        TTetheringProfileInfo Profile;
        // The surface size it was last told.
        std::optional<TSurfaceSize> Told;
    };
    // Each connected companion, by its manager's identifier. UI thread only.
    QHash<QString, TConnectedCompanion> fCompanions;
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
