/*
 * Publishes one application profile to a manager's core and carries its connect and send requests
 * to the core's engine. Setting a manager registers the profile with the core's state, together
 * with callbacks that forward events to the handlers assigned here. Connecting and the plain sends
 * block until the engine has a result or the wait ends, while the async sends return a future that
 * the engine's completion fulfils. Text and streams are turned into a CBOR value first and then
 * take the same path as any other value.
 */
#include "tethering/TetheringAppProfile.h"

#include "tethering/TetheringCore.h"
#include "tethering/TetheringEngine.h"
#include "tethering/TetheringManager.h"
#include "tethering/TetheringProtocol.h"
#include "tethering/TetheringSafeText.h"

#include <QUuid>

TTetheringAppProfile::TTetheringAppProfile(QObject* Parent)
    : QObject(Parent), fIdentifier(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}

// The registered callbacks capture this, so the registration has to end before the object does.
TTetheringAppProfile::~TTetheringAppProfile() {
    Unregister();
}

void TTetheringAppProfile::SetManager(TTetheringManager* Value) {
    if (fManager == Value)
        return;
    // Must come before the members change: Unregister reaches the old core through fCore. With a
    // null Value, Register then does nothing and the profile stays without a core.
    Unregister();
    fManager = Value;
    fCore = Value ? Value->Core() : nullptr;
    Register();
}

// Info, Visible and Enabled are handed over as they stand now, which is why each setter calls this
// again after its change. Without a core it returns at once, and the values wait in the fields
// until SetManager registers them.
void TTetheringAppProfile::Register() {
    if (!fCore)
        return;
    TLocalProfile local;
    local.Info = Info();
    local.Visible = fVisible;
    local.Enabled = fEnabled;
    // The key by which Unregister later names this entry.
    local.Owner = this;
    // Each reads the handler when it runs, so one assigned after registering still counts.
    local.Synchronize = [this] { return fSynchronizeEvents.load(); };
    local.ResourceReceived = [this](const TRemoteResource& Resource) {
        if (OnResourceReceived)
            OnResourceReceived(this, Resource);
    };
    local.AfterConnect = [this](const TTetheringProfileInfo& Remote) {
        if (OnAfterConnectProfile)
            OnAfterConnectProfile(this, Remote);
    };
    // Without a handler the answer is a null QString.
    local.AcceptConnect = [this](const TTetheringProfileInfo& Remote) {
        return OnAcceptConnect ? OnAcceptConnect(Remote) : QString();
    };
    local.ManagerGone = [this] { ManagerGone(); };
    fCore->State.RegisterProfile(std::move(local));
}

void TTetheringAppProfile::Unregister() {
    if (!fCore)
        return;
    // Waits for a handler of this profile that runs on an event thread, and for a hand-over in progress.
    std::unique_lock callLock(fCore->State.CallLock());
    fCore->State.UnregisterProfile(this);
}

// From here on Register and Unregister return at once, so the destructor no longer touches the
// core, and connecting or a blocking send throws until SetManager supplies another manager.
void TTetheringAppProfile::ManagerGone() {
    fManager = nullptr;
    fCore = nullptr;
}

TTetheringProfileInfo TTetheringAppProfile::Info() const {
    TTetheringProfileInfo info;
    // Empty while no manager is set.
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

// Drops the reason and whether it was a refusal; a missing manager still throws.
bool TTetheringAppProfile::Connect(const TTetheringProfileInfo& AProfile) {
    return TryConnect(AProfile).Connected;
}

// Only a missing manager throws here; a refusal or failure of the engine comes back in the result,
// with its reason.
TTetheringConnectResult TTetheringAppProfile::TryConnect(const TTetheringProfileInfo& AProfile) {
    // A reference of its own keeps the core alive through the blocking call, even if ManagerGone
    // resets fCore meanwhile.
    const std::shared_ptr<TTetheringCore> core = fCore;
    if (!core)
        throw ETetheringException(QStringLiteral("the profile has no manager"));
    const QString local = fIdentifier;
    // The operation captures copies and not this. The wait passed to Run is the request time plus
    // one second: 5000 ms gives 6000.
    const TOpResult result = core->Engine.Run(
        [local, AProfile](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.ConnectProfile(local, AProfile, std::move(Done));
        },
        core->State.RequestMs() + 1000);
    if (!result.Ok())
        qCInfo(lcTethering).noquote() << "connecting to profile" << SafeRemoteText(AProfile.ProfileIdentifier, 200)
                                      << (result.Code == ocRefused ? "refused:" : "failed:") << result.Reason;
    return {result.Ok(), result.Code == ocRefused, result.Reason};
}

bool TTetheringAppProfile::SendValue(const TTetheringProfileInfo& AProfile, const QString& Description,
                                     const QCborValue& Value) {
    const std::shared_ptr<TTetheringCore> core = fCore;
    if (!core)
        throw ETetheringException(QStringLiteral("the profile has no manager"));
    const QString local = fIdentifier;
    const TOpResult result = core->Engine.Run(
        [local, AProfile, Description, Value](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Send(local, AProfile, Description, Value, std::move(Done));
        },
        core->State.RequestMs() + 1000);
    // Three codes become exceptions carrying the engine's reason. Any other failure, a refusal
    // included, is just false, whereas SendValueAsync reports a refusal as ETetheringRefused.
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

// Takes the whole stream from its start, wherever its position is, and puts the position back
// afterwards.
QCborValue TTetheringAppProfile::StreamBytes(TStream& Stream) {
    const std::int64_t size = Stream.Size();
    // Checked before the buffer is allocated, so an oversized stream costs no memory. A size equal
    // to the maximum passes.
    if (size > TetheringProtocol::MaxFrameSize)
        throw ETetheringException(QStringLiteral("a stream of %1 bytes exceeds the frame maximum").arg(size));
    const std::int64_t position = Stream.Position();
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    Stream.SetPosition(0);
    const std::int64_t read = Stream.Read(bytes.data(), size);
    Stream.SetPosition(position);
    // The buffer starts uninitialised, so a short read must cut it: 60 bytes read of 100 leave 60.
    bytes.truncate(static_cast<qsizetype>(read));
    return QCborValue(bytes);
}

bool TTetheringAppProfile::SendStream(const TTetheringProfileInfo& AProfile, const QString& Description,
                                      TStream& Stream) {
    return SendValue(AProfile, Description, StreamBytes(Stream));
}

std::future<bool> TTetheringAppProfile::SendValueAsync(const TTetheringProfileInfo& AProfile,
                                                       const QString& Description, const QCborValue& Value) {
    // Shared because a std::promise can't be copied, while a callback that holds a shared pointer
    // to it can.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> result = promise->get_future();
    const std::shared_ptr<TTetheringCore> core = fCore;
    if (!core) {
        // Reported through the future, unlike SendValue, which throws to its caller directly.
        promise->set_exception(std::make_exception_ptr(ETetheringException(QStringLiteral("the profile has no manager"))));
        return result;
    }
    const QString local = fIdentifier;
    // Neither callback captures this, so the profile may be gone by the time the send completes.
    core->Engine.Start(
        [local, AProfile, Description, Value](TTetheringEngine& Engine, TCompletionPtr Done) {
            Engine.Send(local, AProfile, Description, Value, std::move(Done));
        },
        [promise](const TOpResult& Result) {
            // The exceptions surface when the caller calls get() on the future. Codes not named
            // here give false, and ocOk gives true.
            if (Result.Code == ocRefused)
                promise->set_exception(std::make_exception_ptr(ETetheringRefused(Result.Reason)));
            else if (Result.Code == ocNotConnected || Result.Code == ocTooLarge || Result.Code == ocStopped)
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

// The stream is read before this returns, so the caller need not keep it until the future is
// ready. For the same reason a stream that is too large throws from this call, not through the
// future.
std::future<bool> TTetheringAppProfile::SendStreamAsync(const TTetheringProfileInfo& AProfile,
                                                        const QString& Description, TStream& Stream) {
    return SendValueAsync(AProfile, Description, StreamBytes(Stream));
}
