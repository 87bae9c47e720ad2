#pragma once

#include "host/CompanionLink.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"

#include <future>

class TWebCompanionServer;

// A companion connected over tethering: its profile, reached through the desktop's app profile.
class TTetheringCompanionLink final : public TCompanionLink {
public:
    TTetheringCompanionLink(TTetheringManager& Manager, TTetheringAppProfile& AppProfile,
                            TTetheringProfileInfo Profile);

    std::string Sender() const override { return fProfile.ManagerIdentifier.toStdString(); }
    bool StillConnected() const override;
    void SendDesktopName(const QString& Name) override;
    void SendSurfaceSize(const TSurfaceSize& Size) override;
    void SendSceneSync(const QByteArray& Payload) override;
    void SendLiveStrokes(const QByteArray& Payload) override;
    bool SyncBusy() const override;

private:
    TTetheringManager& fManager;
    TTetheringAppProfile& fAppProfile;
    TTetheringProfileInfo fProfile;
    // The last SceneSync's send, until it is acknowledged or fails.
    std::future<bool> fSync;
};

// A drawing page that the page's server has welcomed. The server speaks the page's protocol: its
// Welcome carries the name and the size at that moment, and it tells every open page each new size.
class TPageCompanionLink final : public TCompanionLink {
public:
    TPageCompanionLink(TWebCompanionServer& Server, std::string PageSender)
        : fServer(Server), fSender(std::move(PageSender)) {}

    std::string Sender() const override { return fSender; }
    bool StillConnected() const override { return true; }
    // The page's Welcome said it already.
    void SendDesktopName(const QString&) override {}
    void SendSurfaceSize(const TSurfaceSize& Size) override;
    void SendSceneSync(const QByteArray& Payload) override;
    void SendLiveStrokes(const QByteArray& Payload) override;
    bool SyncBusy() const override;

private:
    TWebCompanionServer& fServer;
    std::string fSender;
};
