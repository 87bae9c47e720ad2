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
    // zelvane-cast says who it is in its profile's text; any other companion is an app.
    TParticipantKind Kind() const override;
    // The name its manager announces (the device's), when it gives one.
    QString GivenName() const override;
    // Drops its connection; a companion that comes back is refused at its connection, with the reason.
    void Remove(const QString& Reason) override;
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
    TPageCompanionLink(TWebCompanionServer& Server, std::string PageSender, QString Name)
        : fServer(Server), fSender(std::move(PageSender)), fName(std::move(Name)) {}

    std::string Sender() const override { return fSender; }
    TParticipantKind Kind() const override { return TParticipantKind::pkPage; }
    QString GivenName() const override { return fName; }
    // The page is sent Refused (removed) with Reason, then its socket closes.
    void Remove(const QString& Reason) override;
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
    QString fName;
};
