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

class QAction;
class QLabel;
class QPushButton;
class TfrmPeople;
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

// The main window: a toolbar with "Full Screen", "Phone" and the controls of the person at the desktop
// above the drawing surface. The desktop's core, the scene and the companions drawing on it, is its
// host's (TDesktopHost); the window binds the components' events to its handlers, hands them to the
// host and shows what the host reports.
//
// The person at the desktop is in charge: Clear (Delete) takes everyone's work, with a notice that
// gives it back (its "Undo", or Ctrl+Z while it shows); Undo (Ctrl+Z) takes back the latest change,
// whoever made it; Save Picture (Ctrl+S) and Copy (Ctrl+C); People, who is drawing, to remove one or
// their drawing; Pause, which refuses every new action until it is pressed again. The same commands
// are on the drawing's context menu, also in full screen, with the drawing page's code shown large
// over the picture for a room to scan. Ctrl+Q quits.
class TfrmMain : public TForm {
    Q_OBJECT

public:
    // Components, created and owned by the window.
    TSceneView* viewport;
    TPanel* pnlControl;
    TSpeedButton* btnFullScreen;
    // Right after "Full Screen": opens the window with the drawing page's address.
    TSpeedButton* btnPhone;
    // The controls of the person at the desktop.
    TSpeedButton* btnClear;
    TSpeedButton* btnUndo;
    TSpeedButton* btnSave;
    TSpeedButton* btnPeople;
    TSpeedButton* btnPause; // pressed while drawing is paused
    // After them: the desktop's name, how many people are connected and how many were turned away.
    QLabel* lblStatus;
    // Over the drawing: the notice that everyone's work was cleared, with "Undo"; the page's code.
    QWidget* pnlClearNotice;
    QPushButton* btnGiveBack;
    QLabel* imgRoomCode;
    // The commands, with their shortcuts, shared by the toolbar and the context menu.
    QAction* actClearAll;
    QAction* actUndo;
    QAction* actSave;
    QAction* actCopy;
    QAction* actPeople;
    QAction* actPause;
    QAction* actShowCode;
    QAction* actAbout;
    QAction* actQuit;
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
    void ClearAllClick();
    void UndoClick();
    void SaveClick();
    void CopyClick();
    void PeopleClick();
    void PauseClick();
    void ShowCodeClick();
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
    TfrmPeople* PeopleWindow() const { return fPeople; }

    // The drawing as a picture in its own shape, Width pixels wide (the drawing's own size when 0).
    // At the drawing's size it is exactly what zelvane-cast save makes of it.
    QImage Picture(int Width = 0) const;
    // Writes Picture(Width) to Path as PNG; false with Error set when it cannot.
    bool SavePicture(const QString& Path, int Width, QString& Error) const;
    // How wide the drawing is shown now, in pixels.
    int ShownWidth() const;
    // Whether the notice that gives a cleared drawing back shows now; ExpireClearNotice ends it as its
    // timer does.
    bool ClearNoticeShown() const;
    void ExpireClearNotice();
    // How long the notice shows.
    static constexpr int ClearNoticeMs = 10'000;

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
    void BuildCommands();
    void ShowStatus();
    void ShowPhoneAddresses();
    void ShowPeople();
    void PlaceOverlays();
    // The page's addresses a phone can reach: not this machine's own loopback ones.
    QStringList ReachableUrls() const;

    TFullScreenMode fFullScreen;
    TDesktopHost* fHost; // child, deleted first
    // Gathers the resizes of one change (full screen hides the toolbar, then maximises) into one send.
    QTimer fSurfaceTimer;
    TfrmPhone* fPhone = nullptr; // child window, made when first shown
    TfrmPeople* fPeople = nullptr; // likewise
    QTimer fClearNoticeTimer;
    // Gathers the changes of a busy room into a few updates of the People window a second.
    QTimer fPeopleTimer;
    // Why the page is off, for the Phone window.
    QString fWebPageOff = QStringLiteral("The drawing page is off (--web-port 0).");
    // Whether a renewed token goes to the settings file: only for the page the program started.
    bool fSaveWebToken = false;
};

// The main window of the program, set by the application when it creates the window.
extern TfrmMain* frmMain;
