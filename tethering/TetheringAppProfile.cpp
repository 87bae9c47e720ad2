#include "tethering/TetheringAppProfile.h"

#include "tethering/TetheringEngine.h"
#include "tethering/TetheringManager.h"
#include "tethering/TetheringProtocol.h"
#include "tethering/TetheringShared.h"

#include <QUuid>

TTetheringAppProfile::TTetheringAppProfile(QObject* Parent)
    : QObject(Parent), fIdentifier(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

TTetheringAppProfile::~TTetheringAppProfile() {
    Unregister();
}

void TTetheringAppProfile::SetManager(TTetheringManager* Value) {
    if (fManager == Value)
        return;
    Unregister();
    fManager = Value;
    fShared = Value ? Value->Shared() : nullptr;
    Register();
}

void TTetheringAppProfile::Register() {
    if (!fShared)
        return;
    std::unique_lock lock(fShared->fMutex);
    TLocalProfile local;
    local.Info = Info();
    local.Visible = fVisible;
    local.Enabled = fEnabled;
    local.Profile = this;
    fShared->fProfiles.removeIf([this](const TLocalProfile& Listed) { return Listed.Profile == this; });
    fShared->fProfiles.append(local);
}

void TTetheringAppProfile::Unregister() {
    if (!fShared)
        return;
    // Waits for a handler of this profile that runs on an event thread, and for a hand-over in progress.
    std::unique_lock callLock(fShared->fCallLock);
    std::unique_lock lock(fShared->fMutex);
    fShared->fProfiles.removeIf([this](const TLocalProfile& Listed) { return Listed.Profile == this; });
}

void TTetheringAppProfile::ManagerGone() {
    fManager = nullptr;
    fShared = nullptr;
}

TTetheringProfileInfo TTetheringAppProfile::Info() const {
    TTetheringProfileInfo info;
    info.ManagerIdentifier = fManager ? fManager->Identifier() : QString();
    info.ProfileIdentifier = fIdentifier;
    info.ProfileText = fText;
    info.ProfileGroup = fGroup;
    return info;
}

void TTetheringAppProfile::SetText(const QString& Value) {
    fText = Value;
    Register();
}

void TTetheringAppProfile::SetGroup(const QString& Value) {
    fGroup = Value;
    Register();
}

void TTetheringAppProfile::SetVisible(bool Value) {
    fVisible = Value;
    Register();
}

void TTetheringAppProfile::SetEnabled(bool Value) {
    fEnabled = Value;
    Register();
}

bool TTetheringAppProfile::Connect(const TTetheringProfileInfo& AProfile) {
    const std::shared_ptr<TTetheringShared> shared = fShared;
    if (!shared)
        throw ETetheringException(QStringLiteral("the profile has no manager"));
    const QString local = fIdentifier;
    const TOpResult result = shared->RunOnEngine(
        [local, AProfile](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.ConnectProfile(local, AProfile, std::move(Done));
        },
        shared->fRequestMs + 1000);
    if (!result.Ok())
        qCInfo(lcTethering).noquote() << "connecting to profile" << AProfile.ProfileIdentifier
                                      << "failed:" << result.Reason;
    return result.Ok();
}

bool TTetheringAppProfile::SendValue(const TTetheringProfileInfo& AProfile, const QString& Description,
                                     const QCborValue& Value) {
    const std::shared_ptr<TTetheringShared> shared = fShared;
    if (!shared)
        throw ETetheringException(QStringLiteral("the profile has no manager"));
    const QString local = fIdentifier;
    const TOpResult result = shared->RunOnEngine(
        [local, AProfile, Description, Value](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Send(local, AProfile, Description, Value, std::move(Done));
        },
        shared->fRequestMs + 1000);
    switch (result.Code) {
    case ocOk:
        return true;
    case ocNotConnected:
    case ocTooLarge:
    case ocStopped:
        throw ETetheringException(result.Reason);
    default:
        return false;
    }
}

bool TTetheringAppProfile::SendString(const TTetheringProfileInfo& AProfile, const QString& Description,
                                      const QString& Text) {
    return SendValue(AProfile, Description, QCborValue(Text));
}

QCborValue TTetheringAppProfile::StreamBytes(TStream& Stream) {
    const std::int64_t size = Stream.Size();
    if (size > TetheringProtocol::MaxFrameSize)
        throw ETetheringException(QStringLiteral("a stream of %1 bytes exceeds the frame maximum").arg(size));
    const std::int64_t position = Stream.Position();
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    Stream.SetPosition(0);
    const std::int64_t read = Stream.Read(bytes.data(), size);
    Stream.SetPosition(position);
    bytes.truncate(static_cast<qsizetype>(read));
    return QCborValue(bytes);
}

bool TTetheringAppProfile::SendStream(const TTetheringProfileInfo& AProfile, const QString& Description,
                                      TStream& Stream) {
    return SendValue(AProfile, Description, StreamBytes(Stream));
}

std::future<bool> TTetheringAppProfile::SendValueAsync(const TTetheringProfileInfo& AProfile,
                                                       const QString& Description, const QCborValue& Value) {
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> result = promise->get_future();
    const std::shared_ptr<TTetheringShared> shared = fShared;
    if (!shared) {
        promise->set_exception(std::make_exception_ptr(ETetheringException(QStringLiteral("the profile has no manager"))));
        return result;
    }
    const QString local = fIdentifier;
    shared->StartOnEngine(
        [local, AProfile, Description, Value](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Send(local, AProfile, Description, Value, std::move(Done));
        },
        [promise](const TOpResult& Result) {
            if (Result.Code == ocNotConnected || Result.Code == ocTooLarge || Result.Code == ocStopped)
                promise->set_exception(std::make_exception_ptr(ETetheringException(Result.Reason)));
            else
                promise->set_value(Result.Ok());
        });
    return result;
}

std::future<bool> TTetheringAppProfile::SendStringAsync(const TTetheringProfileInfo& AProfile,
                                                        const QString& Description, const QString& Text) {
    return SendValueAsync(AProfile, Description, QCborValue(Text));
}

std::future<bool> TTetheringAppProfile::SendStreamAsync(const TTetheringProfileInfo& AProfile,
                                                        const QString& Description, TStream& Stream) {
    return SendValueAsync(AProfile, Description, StreamBytes(Stream));
}
