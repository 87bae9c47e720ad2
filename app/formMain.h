#pragma once

#include "platform/Forms.h"
#include "scene/uScene.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"
#include "view/SceneView.h"

#include <memory>

// The main window: a toolbar with "Full Screen" above the drawing surface, and the tethering manager
// and app profile through which a companion draws on it.
class TfrmMain : public TForm {
    Q_OBJECT

public:
    // Components, created and owned by the window.
    TSceneView* viewport;
    TPanel* pnlControl;
    TSpeedButton* btnFullScreen;
    TTetheringManager* TetheringManager;
    TTetheringAppProfile* TetheringAppProfile;

    TfrmMain();
    ~TfrmMain() override;

    // Event handlers, bound in the constructor.
    void btnFullScreenClick(QObject* Sender);
    void FormKeyDown(QObject* Sender, std::uint16_t& Key, char16_t& KeyChar, TShiftState Shift);
    void FormCreate(QObject* Sender);
    void FormDestroy(QObject* Sender);
    void viewportPaint(QObject* Sender, TCanvas& Canvas, const TRectF& ARect);
    void TetheringAppProfileResourceReceived(QObject* Sender, const TRemoteResource& AResource);
    void TetheringAppProfileAfterConnectProfile(QObject* Sender, const TTetheringProfileInfo& AProfileInfo);
    void TetheringManagerUnPairManager(QObject* Sender, const TTetheringManagerInfo& AManagerInfo);
    void TetheringManagerRemoteManagerShutdown(QObject* Sender, const TTetheringManagerInfo& AManagerInfo);

    // Read-only views for tests and tools.
    const TScene* Scene() const { return fScene.get(); }
    bool FullScreenMode() const { return fFullScreen.Active(); }

    // The name announced to a connecting companion: COMPUTERNAME when it is set (even to an empty
    // value), otherwise this machine's host name.
    static QString DesktopName();

private:
    void BuildComponents();
    void RepaintScene();

    TFullScreenMode fFullScreen;
    std::unique_ptr<TScene> fScene;
};

// The main window of the program, set by the application when it creates the window.
extern TfrmMain* frmMain;
