/*
 * Carries the host's calls to one companion over either of two paths. The tethering link turns
 * each send into an asynchronous send on the app profile, while the page link passes its calls to
 * the web server under the page's sender. TDesktopHost::SyncReceivers asks SyncBusy before it
 * sends a drawing or live strokes, so at most one such send per companion is under way.
 */
#include "host/CompanionLinks.h"

#include "web/WebCompanionServer.h"

#include <algorithm>
#include <chrono>
#include <future>

TTetheringCompanionLink::TTetheringCompanionLink(TTetheringManager& Manager, TTetheringAppProfile& AppProfile,
                                                 TTetheringProfileInfo Profile)
    : fManager(Manager), fAppProfile(AppProfile), fProfile(std::move(Profile)) {}

TParticipantKind TTetheringCompanionLink::Kind() const {
    // The text zelvane-cast gives its profile.
    static const QString castText = QStringLiteral("zelvane-cast");
    return fProfile.ProfileText == castText ? TParticipantKind::pkCommandLine : TParticipantKind::pkApp;
}

QString TTetheringCompanionLink::GivenName() const {
    for (const TTetheringManagerInfo& manager : fManager.PairedManagers()) {
        if (manager.ManagerIdentifier == fProfile.ManagerIdentifier)
            return manager.DisplayName;
    }
    // An empty name makes TDesktopHost::NameOf use the name it gave this sender before, or a
    // numbered one such as "App 1".
    return {};
}

// The reason is not sent from here: the host has already marked the sender removed in its room, so
// a new connection is refused with it.
void TTetheringCompanionLink::Remove(const QString&) {
    fManager.DropConnection(TTetheringManagerInfo(fProfile.ManagerIdentifier));
}

bool TTetheringCompanionLink::StillConnected() const {
    // Held in a local so that both iterators below come from the same list.
    const TTetheringManagerInfoList paired = fManager.PairedManagers();
    return std::any_of(paired.begin(), paired.end(), [&](const TTetheringManagerInfo& Manager) {
        return Manager.ManagerIdentifier == fProfile.ManagerIdentifier;
    });
}

// Sends go out on the tethering component's threads in the order they are made, so what follows the
// name reaches the companion after it; nothing here waits for an acknowledgement.
void TTetheringCompanionLink::SendDesktopName(const QString& Name) {
    [[maybe_unused]] std::future<bool> sent =
        fAppProfile.SendStringAsync(fProfile, AppProtocol::DesktopNameHint, Name);
}

void TTetheringCompanionLink::SendSurfaceSize(const TSurfaceSize& Size) {
    const QByteArray payload = AppProtocol::EncodeSurfaceSize(Size);
    TMemoryStream stream(std::vector<std::uint8_t>(payload.begin(), payload.end()));
    // Kept out of fSync, so a size still on its way does not hold back the next sync.
    [[maybe_unused]] std::future<bool> sent =
        fAppProfile.SendStreamAsync(fProfile, AppProtocol::DesktopSurfaceHint, stream);
}

void TTetheringCompanionLink::SendSceneSync(const QByteArray& Payload) {
    TMemoryStream stream(std::vector<std::uint8_t>(Payload.begin(), Payload.end()));
    fSync = fAppProfile.SendStreamAsync(fProfile, AppProtocol::SceneSyncHint, stream);
}

void TTetheringCompanionLink::SendLiveStrokes(const QByteArray& Payload) {
    TMemoryStream stream(std::vector<std::uint8_t>(Payload.begin(), Payload.end()));
    fSync = fAppProfile.SendStreamAsync(fProfile, AppProtocol::LiveStrokesHint, stream);
}

bool TTetheringCompanionLink::SyncBusy() const {
    // A future is invalid until the first sync, and waiting on it then would be undefined. The
    // zero wait only polls, and a failed send counts as finished too.
    return fSync.valid() && fSync.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void TPageCompanionLink::Remove(const QString& Reason) {
    fServer.RefusePage(fSender, {wrRemoved, Reason});
}

void TPageCompanionLink::SendSceneSync(const QByteArray& Payload) {
    fServer.SendSceneSync(fSender, Payload);
}

void TPageCompanionLink::SendLiveStrokes(const QByteArray& Payload) {
    fServer.SendLiveStrokes(fSender, Payload);
}

bool TPageCompanionLink::SyncBusy() const {
    return fServer.PageBusy(fSender);
}

// The server tells each open page a size once, so this page hears it once however many pages ask.
void TPageCompanionLink::SendSurfaceSize(const TSurfaceSize& Size) {
    fServer.SetSurfaceSize(Size);
}
