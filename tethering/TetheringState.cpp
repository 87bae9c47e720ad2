#include "tethering/TetheringState.h"

#include <QHash>
#include <QUuid>

#include <utility>

TTetheringState::TTetheringState() : fManagerIdentifier(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

QString TTetheringState::Text() const {
    std::lock_guard lock(fMutex);
    return fText;
}

void TTetheringState::SetText(const QString& Value) {
    std::lock_guard lock(fMutex);
    fText = Value;
}

QString TTetheringState::Password() const {
    std::lock_guard lock(fMutex);
    return fPassword;
}

void TTetheringState::SetPassword(const QString& Value) {
    std::lock_guard lock(fMutex);
    fPassword = Value;
}

QString TTetheringState::DisplayName() const {
    std::lock_guard lock(fMutex);
    return fDisplayName;
}

void TTetheringState::SetDisplayName(const QString& Value) {
    std::lock_guard lock(fMutex);
    fDisplayName = Value;
}

bool TTetheringState::SynchronizeEvents() const {
    std::lock_guard lock(fMutex);
    return fSynchronizeEvents;
}

void TTetheringState::SetSynchronizeEvents(bool Value) {
    std::lock_guard lock(fMutex);
    fSynchronizeEvents = Value;
}

void TTetheringState::RegisterProfile(TLocalProfile Profile) {
    std::lock_guard lock(fMutex);
    for (TLocalProfile& listed : fProfiles) {
        if (listed.Owner == Profile.Owner) {
            listed = std::move(Profile);
            return;
        }
    }
    fProfiles.append(std::move(Profile));
}

void TTetheringState::UnregisterProfile(QObject* Owner) {
    std::lock_guard lock(fMutex);
    fProfiles.removeIf([Owner](const TLocalProfile& Listed) { return Listed.Owner == Owner; });
}

QList<TLocalProfile> TTetheringState::TakeProfiles() {
    std::lock_guard lock(fMutex);
    return std::exchange(fProfiles, {});
}

QList<TTetheringProfileInfo> TTetheringState::VisibleProfiles() const {
    std::lock_guard lock(fMutex);
    QList<TTetheringProfileInfo> profiles;
    for (const TLocalProfile& profile : fProfiles) {
        if (profile.Visible && profile.Enabled)
            profiles.append(profile.Info);
    }
    return profiles;
}

std::optional<TLocalProfile> TTetheringState::LocalProfile(const QString& Identifier) const {
    std::lock_guard lock(fMutex);
    for (const TLocalProfile& profile : fProfiles) {
        if (profile.Info.ProfileIdentifier == Identifier)
            return profile;
    }
    return std::nullopt;
}

QList<QObject*> TTetheringState::ProfileOwners() const {
    std::lock_guard lock(fMutex);
    QList<QObject*> owners;
    for (const TLocalProfile& profile : fProfiles)
        owners.append(profile.Owner);
    return owners;
}

// The lists go to other threads as copies of their own, not as shared data that the network thread
// may change in place (a QList copy shares its buffer until one side writes).
TTetheringProfileInfoList TTetheringState::RemoteProfiles() const {
    std::lock_guard lock(fMutex);
    const QList<TTetheringProfileInfo>& list = fRemoteProfiles.AsList();
    return TTetheringProfileInfoList(QList<TTetheringProfileInfo>(list.cbegin(), list.cend()));
}

TTetheringManagerInfoList TTetheringState::PairedManagers() const {
    std::lock_guard lock(fMutex);
    const QList<TTetheringManagerInfo>& list = fPairedManagers.AsList();
    return TTetheringManagerInfoList(QList<TTetheringManagerInfo>(list.cbegin(), list.cend()));
}

void TTetheringState::AppendRemoteProfiles(const QList<TTetheringProfileInfo>& Profiles) {
    // One pass over each list, with no lock held while it runs: readers on other threads take a copy
    // under the lock and never wait for a merge. Only the network thread changes the remote profiles,
    // so nothing else can change the list between the copy and the swap.
    using TKey = std::pair<QString, QString>;
    const auto key = [](const TTetheringProfileInfo& Profile) {
        return TKey{Profile.ManagerIdentifier, Profile.ProfileIdentifier};
    };
    // The last listing of a profile counts, in the place it was listed.
    QHash<TKey, qsizetype> last;
    last.reserve(Profiles.size());
    for (qsizetype i = 0; i < Profiles.size(); ++i)
        last.insert(key(Profiles.at(i)), i);
    QList<TTetheringProfileInfo> merged;
    {
        std::lock_guard lock(fMutex);
        merged = fRemoteProfiles.AsList();
    }
    merged.removeIf([&](const TTetheringProfileInfo& Listed) { return last.contains(key(Listed)); });
    merged.reserve(merged.size() + last.size());
    for (qsizetype i = 0; i < Profiles.size(); ++i) {
        if (last.value(key(Profiles.at(i))) == i)
            merged.append(Profiles.at(i));
    }
    std::lock_guard lock(fMutex);
    fRemoteProfiles.AsList().swap(merged);
}

void TTetheringState::AddPairedManager(const TTetheringManagerInfo& Info) {
    std::lock_guard lock(fMutex);
    fPairedManagers.AsList().removeIf(
        [&](const TTetheringManagerInfo& Listed) { return Listed.ManagerIdentifier == Info.ManagerIdentifier; });
    fPairedManagers.AsList().append(Info);
}

void TTetheringState::RemoveRemoteManager(const QString& ManagerIdentifier) {
    std::lock_guard lock(fMutex);
    fRemoteProfiles.AsList().removeIf(
        [&](const TTetheringProfileInfo& Listed) { return Listed.ManagerIdentifier == ManagerIdentifier; });
    fPairedManagers.AsList().removeIf(
        [&](const TTetheringManagerInfo& Listed) { return Listed.ManagerIdentifier == ManagerIdentifier; });
}
