#include "host/DesktopHost.h"

#include "host/CompanionLinks.h"
#include "tethering/TetheringClock.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringSafeText.h"

#include <QHostInfo>
#include <QLoggingCategory>
#include <QThread>

#include <algorithm>
#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

using namespace Qt::StringLiterals;

// QT_LOGGING_RULES="zelvane.desktop.link.debug=true" reports every message from a companion that the
// desktop does not use.
Q_LOGGING_CATEGORY(lcLink, "zelvane.desktop.link", QtWarningMsg)

TDesktopHost::TDesktopHost(QObject* Parent, TTetheringClock* Clock)
    : QObject(Parent), fClock(Clock), fTetheringManager(new TTetheringManager(this)),
      fTetheringAppProfile(new TTetheringAppProfile(this)), fWebServer(new TWebCompanionServer(this, Clock)) {
    fTetheringManager->setObjectName(u"TetheringManager"_s);
    fTetheringManager->SetText(u"TetheringManager"_s);
    fTetheringManager->SetAllowedAdapters(u"Network"_s);
    // Companions show the name while they search, before any connection says it.
    fTetheringManager->SetDisplayName(DesktopName());

    fTetheringAppProfile->setObjectName(u"TetheringAppProfile"_s);
    fTetheringAppProfile->SetManager(fTetheringManager);
    fTetheringAppProfile->SetText(u"TetheringAppProfile"_s);
    fTetheringAppProfile->SetGroup(AppProtocol::Group);
    // A companion past the room, or one the person at the desktop removed, is refused at its
    // connection with the reason, which it shows. Runs on the tethering component's network thread.
    fTetheringAppProfile->OnAcceptConnect = [this](const TTetheringProfileInfo& Remote) {
        return Admit(Remote.ManagerIdentifier.toStdString());
    };

    fSteady.start();
    fSyncTimer.setSingleShot(true);
    fSyncTimer.setInterval(SyncIntervalMs);
    fSyncTimer.callOnTimeout(this, [this] { SyncReceivers(); });
#if defined(__GLIBC__)
    // What a flood of connections or messages allocated is freed when it ends, but the allocator
    // keeps the pages for itself: the desktop's resident size would stay at the flood's peak.
    fTrimTimer.setInterval(TrimIntervalMs);
    fTrimTimer.callOnTimeout(this, [] { malloc_trim(0); });
    fTrimTimer.start();
#endif

    fWebServer->setObjectName(u"WebServer"_s);
    // One access code, one budget of guesses at it: a guesser gains nothing by trying it on both
    // the page and the tethering port.
    fWebServer->SetGuessBudget(fTetheringManager->GuessBudget());
    SetRoomSize(TRoom::DefaultCapacity);
    fWebServer->SetDesktopName(DesktopName());
    fWebServer->OnMessage = [this](const std::string& Sender, TAppMessage Message) {
        return Receive(Sender, std::move(Message), u"page action"_s);
    };
    fWebServer->OnAdmit = [this](const std::string& Sender) -> std::optional<TWebRefused> {
        const TRoomRefusal refusal = Knock(Sender);
        if (refusal == TRoomRefusal::rrNone)
            return std::nullopt;
        return TWebRefused{refusal == TRoomRefusal::rrFull ? wrRoomFull : wrRemoved, fRoom.RefusalText(refusal)};
    };
    fWebServer->OnPageOpened = [this](const std::string& Sender, const QString& Name) {
        Connect(std::make_shared<TPageCompanionLink>(*fWebServer, Sender, Name));
    };
    fWebServer->OnPageGone = [this](const std::string& Sender) { Gone(Sender); };
    fWebServer->OnPagesChanged = [this] { StatusChanged(); };
    fWebServer->OnTokenChanged = [this](const QByteArray& Token) {
        // A new address is a new start for whoever was removed.
        fRoom.ForgetRemoved();
        if (OnTokenChanged)
            OnTokenChanged(Token);
    };
}

TDesktopHost::~TDesktopHost() {
    // The tethering components go first: their threads may be waiting to hand an event to the host.
    delete fTetheringAppProfile;
    fTetheringAppProfile = nullptr;
    delete fTetheringManager;
    fTetheringManager = nullptr;
    // Its sockets close without calling back into a host that is going.
    fLinks.clear();
    delete fWebServer;
    fWebServer = nullptr;
}

QString TDesktopHost::DesktopName() {
    if (qEnvironmentVariableIsSet("COMPUTERNAME"))
        return qEnvironmentVariable("COMPUTERNAME");
    return QHostInfo::localHostName();
}

void TDesktopHost::OpenScene(std::int64_t StoreLimit) {
    fScene = std::make_unique<TScene>();
    fScene->SetStoreLimit(StoreLimit);
    fDrawing = std::make_unique<TSharedDrawing>(*fScene);
}

void TDesktopHost::CloseScene() {
    fDrawing.reset();
    fScene.reset();
}

TSceneBrush TDesktopHost::PenOf(const std::string& Sender) const {
    return fDrawing ? fDrawing->Pen(AuthorBehind(Sender)) : TScene::StartingBrush();
}

const std::string& TDesktopHost::AuthorBehind(const std::string& Sender) const {
    const auto found = fAuthors.find(Sender);
    return found != fAuthors.end() ? found->second : Sender;
}

std::string TDesktopHost::AuthorOf(const TRemoteResource& Resource) {
    if (!Resource.ProvenSender().isEmpty())
        return "key " + Resource.ProvenSender().toStdString();
    return "manager " + Resource.Profile().ManagerIdentifier.toStdString();
}

void TDesktopHost::SetAccessCode(const QString& Code) {
    fTetheringManager->SetPassword(Code);
    fWebServer->SetAccessCode(Code);
    fNeedsAccessCode = !Code.isEmpty();
    StatusChanged();
}

bool TDesktopHost::StartWebPage(const QHostAddress& Address, quint16 Port, const QByteArray& Token, QString& Error) {
    fWebServer->SetToken(Token);
    if (!fWebServer->Listen(Address, Port, Error))
        return false;
    fWebServer->SetSurfaceSize(fSurfaceSize);
    return true;
}

// ----------------------------------------------------------------------------------- companions

// The name goes without waiting for its acknowledgement: tethering companions connect one after
// another on one network thread, and one that never answers must not hold back the name of the next.
// Sends to one companion go out in the order they are made, so the surface size, sent on the host's
// thread after this, still follows the name.
void TDesktopHost::Connect(std::shared_ptr<TCompanionLink> Link) {
    Link->SendDesktopName(DesktopName());
    if (QThread::currentThread() == thread())
        Register(Link);
    else
        TetheringHandOff::Invoke(this, [this, Link] { Register(Link); });
}

void TDesktopHost::Register(const std::shared_ptr<TCompanionLink>& Link) {
    // A companion that went between the connection and now was already taken off.
    if (!Link->StillConnected())
        return;
    const std::string sender = Link->Sender();
    // Who stands behind a sender is learnt from what its own connection proves: a new connection
    // under an identifier that another proved its key on earlier is not that key until it proves it,
    // so that its unpair cannot take the other's drawing away. (What this connection already sent,
    // which can come before its registration, has set its author anew and is kept.)
    if (fAuthorsOfGone.erase(sender) > 0)
        fAuthors.erase(sender);
    fNames.insert_or_assign(sender, NameOf(*Link));
    fRoom.Entered(sender);
    const auto earlier = fLinks.find(sender);
    const std::uint64_t came = earlier != fLinks.end() ? earlier->second.Came : ++fArrivals;
    fLinks.insert_or_assign(sender, TConnected{Link, came, std::nullopt, {}, {}});
    TellSurfaceSize();
    StatusChanged();
    // The whole drawing goes at once, before anything else changes it.
    SyncReceivers();
}

void TDesktopHost::ScheduleSync() {
    if (!fSyncTimer.isActive() && !fLinks.empty())
        fSyncTimer.start();
}

void TDesktopHost::SyncReceivers() {
    if (!fScene)
        return;
    // The window expires its own strokes in progress; this keeps the companions' in step with it.
    fLive.Expire(NowMs());
    bool behind = false;
    for (auto& [sender, connected] : fLinks) {
        if (connected.Link->SyncBusy()) {
            behind = true;
            continue;
        }
        if (!connected.Sync.UpToDate(*fScene)) {
            const std::optional<TSceneSync> sync = connected.Sync.Next(*fScene, SyncBudgetBytes);
            if (sync) {
                connected.Link->SendSceneSync(SceneSync::Encode(*sync));
                behind = behind || !sync->Complete;
            }
            // A stroke in progress that was stored ends after the drawing that holds it has gone.
            continue;
        }
        const std::vector<TLiveStrokeEntry> live = LiveChanges(sender, connected);
        if (!live.empty())
            connected.Link->SendLiveStrokes(LiveStrokesMessage::Encode(live));
    }
    // Strokes in progress fall silent and expire without a message to say so.
    if (behind || !fLive.Empty())
        fSyncTimer.start();
}

// Never waits for the companions: one that fails to hear changes nothing here.
void TDesktopHost::TellSurfaceSize() {
    if (!fSurfaceSize)
        return;
    fWebServer->SetSurfaceSize(fSurfaceSize);
    for (auto& [sender, connected] : fLinks) {
        if (connected.Told == fSurfaceSize)
            continue;
        connected.Link->SendSurfaceSize(*fSurfaceSize);
        connected.Told = fSurfaceSize;
    }
}

void TDesktopHost::Gone(const std::string& Sender) {
    if (fLinks.erase(Sender) > 0) {
        fRoom.Left(Sender);
        StatusChanged();
    }
    DropLiveStroke(Sender);
    // Everyone still connected is told its stroke ended before the slot is given up.
    SyncReceivers();
    fSlots.erase(Sender);
    // Its unpair may still come; with nothing of its author's stored there is nothing left to remove.
    const auto author = fAuthors.find(Sender);
    if (author != fAuthors.end() && (!fDrawing || !fDrawing->Has(author->second))) {
        fAuthors.erase(author);
        fAuthorsOfGone.erase(Sender);
    } else if (author != fAuthors.end()) {
        fAuthorsOfGone.insert(Sender);
    }
}

void TDesktopHost::Unpaired(const std::string& Sender) {
    if (!fScene)
        return;
    // Removing someone ends their connection, not their drawing: that is a choice of its own.
    if (fRoom.Removed(Sender)) {
        Gone(Sender);
        return;
    }
    const std::string author = AuthorBehind(Sender);
    fAuthors.erase(Sender);
    fAuthorsOfGone.erase(Sender);
    Gone(Sender);
    fDrawing->ClearAuthor(author);
    DrawingChanged();
}

QString TDesktopHost::Receive(const std::string& Sender, TAppMessage Message, const QString& Hint,
                              const std::string& Author) {
    // An event that slips in while the desktop is being taken down finds no scene.
    if (!fScene)
        return {};
    if (!Author.empty() && Author != Sender) {
        fAuthors.insert_or_assign(Sender, Author);
        fAuthorsOfGone.erase(Sender);
    }
    const std::string& author = AuthorBehind(Sender);
    const bool drawing = Message.Kind == TAppMessageKind::amSceneAction || Message.Kind == TAppMessageKind::amStrokeProgress;
    // Nothing the companion sends from a connection the desktop has ended is taken.
    if (drawing && fRoom.Removed(Sender))
        return fRoom.RefusalText(TRoomRefusal::rrRemoved);
    if (drawing && fPaused) {
        if (Message.Kind == TAppMessageKind::amStrokeProgress)
            return {};
        if (Message.Action.Action == saFreehand)
            DropLiveStroke(Sender);
        return PausedReason();
    }
    switch (Message.Kind) {
    case TAppMessageKind::amSceneAction: {
        // The finished stroke takes the place of the stroke in progress: never both shown, never
        // neither (the view keeps showing it until its picture is drawn). A refused stroke takes its
        // stroke in progress with it, so the person drawing sees that it did not land.
        const TSceneActionType kind = Message.Action.Action;
        if (kind == saClear)
            DropLiveStroke(Sender);
        const std::uint32_t points = Message.Action.PointCount;
        const TSceneBrush pen = fDrawing->Pen(author);
        if (!fDrawing->Apply(author, std::move(Message.Action))) {
            if (kind == saFreehand)
                DropLiveStroke(Sender);
            qCWarning(lcLink).noquote() << "drawing full: refused an action of" << points << "points from"
                                        << SafeRemoteText(QString::fromStdString(Sender), 200) << "(" << fScene->StoredBytes()
                                        << "of" << fScene->StoreLimit() << "bytes stored)";
            if (OnSceneChanged)
                OnSceneChanged();
            SetDrawingFull(true);
            return u"the drawing is full: undo or clear to draw on"_s;
        }
        ScheduleSync();
        if (kind == saUndo || kind == saClear)
            SetDrawingFull(false);
        if (kind == saFreehand) {
            // Its stroke in progress is the stored stroke now, for companions as for the window.
            fLive.Drop(Sender);
            if (OnLiveStrokeStored)
                OnLiveStrokeStored(Sender, *fScene);
        }
        if (OnPenChanged && fDrawing->Pen(author) != pen)
            OnPenChanged(Sender, fDrawing->Pen(author));
        if (OnSceneChanged)
            OnSceneChanged();
        break;
    }
    case TAppMessageKind::amStrokeProgress:
        if (Message.Progress.Op == spCancel) {
            fLive.Cancel(Sender, Message.Progress.Stroke);
            if (OnLiveStrokeCancelled)
                OnLiveStrokeCancelled(Sender, Message.Progress.Stroke);
        } else {
            fLive.Update(Sender, Message.Progress.Stroke, Message.Progress.First, Message.Progress.Points, NowMs());
            if (OnLiveStrokeUpdated)
                OnLiveStrokeUpdated(Sender, Message.Progress.Stroke, Message.Progress.First, Message.Progress.Points,
                                    fDrawing->Pen(author));
        }
        ScheduleSync();
        break;
    case TAppMessageKind::amDesktopName:
    case TAppMessageKind::amDesktopSurface:
    case TAppMessageKind::amSceneSync:
    case TAppMessageKind::amLiveStrokes:
    case TAppMessageKind::amIgnored:
        qCDebug(lcLink).noquote() << "ignored" << SafeRemoteText(Hint, 200) << "from" << SafeRemoteText(QString::fromStdString(Sender), 200) << ":"
                                  << (Message.Reason.isEmpty() ? u"not for a desktop"_s : Message.Reason);
        break;
    }
    return {};
}

// ------------------------------------------------------------------------------------ the room

void TDesktopHost::SetRoomSize(int People) {
    fRoom.SetCapacity(People);
    TWebServerLimits limits = fWebServer->Limits();
    limits.MaxPages = fRoom.Capacity() + 16;
    fWebServer->SetLimits(limits);
}

QString TDesktopHost::Admit(const std::string& Sender) {
    const TRoomRefusal refusal = Knock(Sender);
    // A companion turned away by a full room takes an idle page's place as a page would, at its next
    // try: the page server lives on this object's thread, and a companion asks on the network's.
    if (refusal == TRoomRefusal::rrFull)
        QMetaObject::invokeMethod(this, [this] { fWebServer->FreeIdlePlace(); }, Qt::QueuedConnection);
    return fRoom.RefusalText(refusal);
}

// The room's answer; one turned away changes the window's count of them, handed over from a network
// thread when it comes on one.
TRoomRefusal TDesktopHost::Knock(const std::string& Sender) {
    const TRoomRefusal refusal = fRoom.Admit(Sender);
    if (refusal == TRoomRefusal::rrFull) {
        if (QThread::currentThread() == thread())
            StatusChanged();
        else
            QMetaObject::invokeMethod(this, [this] { StatusChanged(); }, Qt::QueuedConnection);
    }
    return refusal;
}

// The name a companion gives, cleaned and cut to what a list shows; else one after its kind and
// number, kept while the desktop runs so that a page that reconnects keeps its name.
QString TDesktopHost::NameOf(const TCompanionLink& Link) {
    const QString given = SafeRemoteText(Link.GivenName()).simplified().left(40);
    if (!given.isEmpty())
        return given;
    const auto known = fNames.find(Link.Sender());
    if (known != fNames.end())
        return known->second;
    const int kind = int(Link.Kind());
    const int number = ++fNamed[kind];
    switch (Link.Kind()) {
    case TParticipantKind::pkPage:
        return u"Phone %1"_s.arg(number);
    case TParticipantKind::pkCommandLine:
        return u"Command line %1"_s.arg(number);
    case TParticipantKind::pkApp:
        break;
    }
    return u"App %1"_s.arg(number);
}

std::vector<TParticipant> TDesktopHost::Participants() const {
    std::vector<std::pair<std::uint64_t, TParticipant>> people;
    for (const auto& [sender, connected] : fLinks) {
        const auto name = fNames.find(sender);
        TParticipant person{sender, name != fNames.end() ? name->second : QString(), connected.Link->Kind(),
                            fDrawing ? fDrawing->Strokes(AuthorBehind(sender)) : 0};
        people.emplace_back(connected.Came, std::move(person));
    }
    std::sort(people.begin(), people.end(), [](const auto& A, const auto& B) { return A.first < B.first; });
    std::vector<TParticipant> list;
    for (auto& [came, person] : people)
        list.push_back(std::move(person));
    return list;
}

void TDesktopHost::Remove(const std::string& Sender) {
    const auto found = fLinks.find(Sender);
    fRoom.Remove(Sender);
    if (found == fLinks.end())
        return;
    const std::shared_ptr<TCompanionLink> link = found->second.Link;
    qCInfo(lcLink).noquote() << "removed" << fNames[Sender] << "(" << SafeRemoteText(QString::fromStdString(Sender), 200) << ")";
    Gone(Sender);
    link->Remove(fRoom.RefusalText(TRoomRefusal::rrRemoved));
}

void TDesktopHost::RemoveDrawingOf(const std::string& Sender) {
    if (!fDrawing)
        return;
    DropLiveStroke(Sender);
    fDrawing->ClearAuthor(AuthorBehind(Sender));
    DrawingChanged();
}

// ------------------------------------------------------------------ the person at the desktop

void TDesktopHost::ClearAll() {
    if (!fDrawing)
        return;
    fCleared = fDrawing->TakeAll();
    DrawingChanged();
}

void TDesktopHost::GiveBack() {
    if (!fDrawing || fCleared.Empty())
        return;
    fDrawing->GiveBack(std::exchange(fCleared, {}));
    DrawingChanged();
    // What came back may be more than new strokes may add to.
    SetDrawingFull(fScene->StoreLimit() != 0 && fScene->StoredBytes() >= fScene->StoreLimit());
}

bool TDesktopHost::UndoLatest() {
    if (!fDrawing || !fDrawing->UndoLatest())
        return false;
    DrawingChanged();
    return true;
}

void TDesktopHost::SetPaused(bool Paused) {
    if (fPaused == Paused)
        return;
    fPaused = Paused;
    if (Paused) {
        std::vector<std::string> drawing;
        for (const auto& [sender, stroke] : fLive.Strokes())
            drawing.push_back(sender);
        for (const std::string& sender : drawing)
            DropLiveStroke(sender);
    }
    qCInfo(lcLink) << (Paused ? "drawing paused" : "drawing resumed");
    StatusChanged();
}

void TDesktopHost::DrawingChanged() {
    ScheduleSync();
    SetDrawingFull(false);
    if (OnSceneChanged)
        OnSceneChanged();
}

void TDesktopHost::DropLiveStroke(const std::string& Sender) {
    fLive.Drop(Sender);
    ScheduleSync();
    if (OnLiveStrokeDropped)
        OnLiveStrokeDropped(Sender);
}

qint64 TDesktopHost::NowMs() const {
    return fClock ? fClock->NowMs() : fSteady.elapsed();
}

std::uint32_t TDesktopHost::SlotOf(const std::string& Sender) {
    const auto [slot, added] = fSlots.try_emplace(Sender, fNextSlot + 1);
    if (added)
        ++fNextSlot;
    return slot->second;
}

void TDesktopHost::SetLiveStrokeBudget(std::size_t Points) {
    if (fLive.SetBudget(Points).Changed)
        ScheduleSync();
}

std::vector<TLiveStrokeEntry> TDesktopHost::LiveChanges(const std::string& Receiver, TConnected& Connected) {
    std::vector<TLiveStrokeEntry> entries;
    std::size_t budget = LivePointsPerPass;
    for (const auto& [sender, stroke] : fLive.Strokes()) {
        if (sender == Receiver)
            continue;
        const TSceneBrush pen = PenOf(sender);
        auto [sent, added] = Connected.LiveSent.try_emplace(sender);
        // A stroke thinned since it was told lost points the receiver holds: it ends there and comes
        // again from its first point, under the same identifier, which every receiver takes as a new
        // stroke once the old one has ended.
        const bool thinned = !added && sent->second.Id == stroke.Id && sent->second.Stride != stroke.Stride;
        if (thinned) {
            TLiveStrokeEntry ended;
            ended.Slot = SlotOf(sender);
            ended.Op = TLiveStrokeEntry::opEnded;
            ended.Id = stroke.Id;
            entries.push_back(std::move(ended));
        }
        const bool fresh = added || thinned || sent->second.Id != stroke.Id;
        const std::size_t from = fresh ? 0 : sent->second.Points;
        if (!fresh && from >= stroke.Points.size() && sent->second.Pen == pen)
            continue;
        const std::size_t to = std::min(stroke.Points.size(), from + budget);
        budget -= to - std::min(from, to);
        TLiveStrokeEntry entry;
        entry.Slot = SlotOf(sender);
        entry.Id = stroke.Id;
        entry.Color = pen.StrokeColor;
        entry.Width = pen.Thickness;
        entry.First = static_cast<std::uint32_t>(from);
        entry.Points.assign(stroke.Points.begin() + static_cast<std::ptrdiff_t>(std::min(from, stroke.Points.size())),
                            stroke.Points.begin() + static_cast<std::ptrdiff_t>(to));
        entries.push_back(std::move(entry));
        sent->second = {stroke.Id, std::max(from, to), pen, stroke.Stride};
    }
    for (auto it = Connected.LiveSent.begin(); it != Connected.LiveSent.end();) {
        if (fLive.Strokes().contains(it->first)) {
            ++it;
            continue;
        }
        TLiveStrokeEntry ended;
        ended.Slot = SlotOf(it->first);
        ended.Op = TLiveStrokeEntry::opEnded;
        ended.Id = it->second.Id;
        entries.push_back(std::move(ended));
        it = Connected.LiveSent.erase(it);
    }
    return entries;
}

void TDesktopHost::SetDrawingFull(bool Full) {
    if (fDrawingFull == Full)
        return;
    fDrawingFull = Full;
    if (OnDrawingFullChanged)
        OnDrawingFullChanged(Full);
}

void TDesktopHost::StatusChanged() {
    if (OnStatusChanged)
        OnStatusChanged();
}

// ------------------------------------------------------------------------------- tethering path

void TDesktopHost::ResourceReceived(const TRemoteResource& Resource) {
    const QString refusal = Receive(Resource.Profile().ManagerIdentifier.toStdString(), AppProtocol::Decode(Resource),
                                    Resource.Hint(), AuthorOf(Resource));
    if (!refusal.isEmpty())
        Resource.Refuse(refusal);
}

void TDesktopHost::AfterConnectProfile(const TTetheringProfileInfo& Profile) {
    Connect(std::make_shared<TTetheringCompanionLink>(*fTetheringManager, *fTetheringAppProfile, Profile));
}

void TDesktopHost::UnPairManager(const TTetheringManagerInfo& Manager) {
    Unpaired(Manager.ManagerIdentifier.toStdString());
}

void TDesktopHost::RemoteManagerShutdown(const TTetheringManagerInfo& Manager) {
    Gone(Manager.ManagerIdentifier.toStdString());
}
