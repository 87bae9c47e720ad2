#pragma once

#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringHandOff.h"
#include "tethering/TetheringManager.h"
#include "tethering/TetheringProtocol.h"

#include <QCborMap>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <vector>

// Timings for tests on real sockets. The dead-peer and request times stay the protocol's: shorter ones
// take a busy machine's pause for a dead peer or an unanswered request. Both are tested on a clock the
// test moves (tst_TetheringSession, tst_TetheringTcpLink). Retries and lockouts are short, to show
// within a test's patience.
inline TTetheringTimeouts TestTimeouts() {
    TTetheringTimeouts timeouts;
    timeouts.KeepAliveMs = 100;
    timeouts.DeadPeerMs = 5000;
    timeouts.RequestMs = 10000;
    timeouts.PairRetryBaseMs = 300;
    timeouts.PairRetryMaxMs = 1000;
    return timeouts;
}

// Loopback only, private ports: tests run side by side with other tests.
inline void UseLoopback(TTetheringManager* Manager) {
    Manager->SetListenAddress(QHostAddress::LocalHost);
    Manager->SetDiscoveryPort(0);
    Manager->SetTimeouts(TestTimeouts());
}

// What a received resource looked like inside the handler.
struct TReceived {
    QString Hint;
    TResourceType Type = rtString;
    QString Text;
    QByteArray Bytes;
    std::int64_t Size = -1;
    std::int64_t PositionOnEntry = -1;
    bool Seekable = false;
    Qt::HANDLE Thread = nullptr;
    TTetheringProfileInfo From;
};

// Reads a received resource the way a handler would and records it.
inline TReceived Record(const TRemoteResource& Resource) {
    TReceived r;
    r.Hint = Resource.Hint();
    r.Type = Resource.Value().DataType();
    r.Thread = QThread::currentThreadId();
    r.From = Resource.Profile();
    if (r.Type == rtString) {
        r.Text = Resource.Value().AsString();
    } else if (TStream* stream = Resource.Value().AsStream()) {
        r.Size = stream->Size();
        r.PositionOnEntry = stream->Position();
        r.Bytes.resize(static_cast<qsizetype>(r.Size));
        stream->Read(r.Bytes.data(), r.Size);
        // Seek back and read the last byte again.
        if (r.Size > 0) {
            char last = 0;
            stream->SetPosition(r.Size - 1);
            r.Seekable = stream->Read(&last, 1) == 1 && last == r.Bytes.back();
        } else {
            r.Seekable = true;
        }
    }
    return r;
}

// The desktop's two components, built and used on a thread of their own as the desktop's window builds
// them on its UI thread: the manager with its form settings, the profile in group "Zelvane", and the
// handlers the window sets, answering a connection with "DesktopName" to the first listed profile.
class TDesktopSide {
public:
    TDesktopSide() { fThread.setObjectName(QStringLiteral("DesktopUI")); }
    ~TDesktopSide() { Stop(); }

    // Password and texts are the form's, overridable per test.
    void Start(const QString& Password = {}, const QString& ProfileText = QStringLiteral("TetheringAppProfile"),
               const QString& Group = QStringLiteral("Zelvane")) {
        fContext.moveToThread(&fThread);
        fThread.start();
        TetheringHandOff::Invoke(&fContext, [&] {
            Manager = new TTetheringManager(&fContext);
            Manager->SetText(QStringLiteral("TetheringManager"));
            Manager->SetAllowedAdapters(QStringLiteral("Network"));
            Manager->SetPassword(Password);
            Manager->SetDisplayName(DesktopName);
            UseLoopback(Manager);
            Manager->OnUnPairManager = [this](QObject*, const TTetheringManagerInfo& Info) {
                std::lock_guard lock(Mutex);
                UnPairs.push_back(Info);
                UnPairThreads.push_back(QThread::currentThreadId());
            };
            Profile = new TTetheringAppProfile(&fContext);
            Profile->SetManager(Manager);
            Profile->SetText(ProfileText);
            Profile->SetGroup(Group);
            Profile->OnAfterConnectProfile = [this](QObject*, const TTetheringProfileInfo& Info) {
                AfterConnect(Info);
            };
            Profile->OnAcceptConnect = [this](const TTetheringProfileInfo& Remote) {
                std::lock_guard lock(fRefusalMutex);
                fAcceptAsked.push_back(Remote);
                if (ThrowInAcceptConnect)
                    throw std::runtime_error("handler failure");
                return fRefusal;
            };
            Profile->OnResourceReceived = [this](QObject*, const TRemoteResource& Resource) {
                if (BlockHandler)
                    HandlerEntered.release(), HandlerRelease.acquire();
                MaxUnhandledSeen = std::max<qint64>(MaxUnhandledSeen, Manager->UnhandledResourceBytes());
                if (!RefuseHint.isEmpty() && Resource.Hint() == RefuseHint) {
                    Resource.Refuse(RefuseReason);
                    return;
                }
                TReceived r = Record(Resource);
                std::lock_guard lock(Mutex);
                Received.push_back(r);
            };
            Manager->WaitForListening();
            UiThread = QThread::currentThreadId();
        }, Qt::BlockingQueuedConnection);
    }

    // Destroys the components on their thread, as the window does when it closes.
    void DestroyComponents() {
        TetheringHandOff::Invoke(&fContext, [this] {
            delete Profile;
            delete Manager;
            Profile = nullptr;
            Manager = nullptr;
        }, Qt::BlockingQueuedConnection);
    }

    void Stop() {
        if (!fThread.isRunning())
            return;
        DestroyComponents();
        fThread.quit();
        fThread.wait();
    }

    // Runs Work on the desktop's thread and waits for it.
    void OnUiThread(const std::function<void()>& Work) {
        TetheringHandOff::Invoke(&fContext, Work, Qt::BlockingQueuedConnection);
    }
    void PostToUiThread(std::function<void()> Work) {
        TetheringHandOff::Invoke(&fContext, std::move(Work), Qt::QueuedConnection);
    }

    quint16 TcpPort() const { return Manager->ListeningTcpPort(); }
    quint16 DiscoveryPort() const { return Manager->ListeningDiscoveryPort(); }

    TTetheringManager* Manager = nullptr;
    TTetheringAppProfile* Profile = nullptr;
    Qt::HANDLE UiThread = nullptr;

    std::mutex Mutex;
    std::vector<TReceived> Received;
    std::vector<TTetheringManagerInfo> UnPairs;
    std::vector<Qt::HANDLE> UnPairThreads;
    struct TConnectSeen {
        TTetheringProfileInfo Info;
        Qt::HANDLE Thread;
        qsizetype ListedCount;
        QString Outcome; // "sent", "refused", or the exception text
    };
    std::vector<TConnectSeen> Connects;
    std::atomic<bool> ThrowInAfterConnect{false};
    std::atomic<bool> ThrowInAcceptConnect{false};
    std::atomic<bool> BlockHandler{false};
    std::counting_semaphore<8> HandlerEntered{0};
    std::counting_semaphore<8> HandlerRelease{0};
    QString DesktopName = QStringLiteral("TestDesktop");
    // Resources with this hint are refused with RefuseReason, as a full drawing refuses actions. Set
    // before Start, or on the desktop's thread.
    QString RefuseHint;
    QString RefuseReason = QStringLiteral("the drawing is full");
    // The most bytes of resources waiting to be handled that a handler saw as it began.
    std::atomic<qint64> MaxUnhandledSeen{0};

    std::size_t ReceivedCount() {
        std::lock_guard lock(Mutex);
        return Received.size();
    }
    std::size_t UnPairCount() {
        std::lock_guard lock(Mutex);
        return UnPairs.size();
    }
    std::size_t ConnectCount() {
        std::lock_guard lock(Mutex);
        return Connects.size();
    }
    // Profile connections are refused with Reason from now on, as a full room refuses them; empty
    // takes them again.
    void RefuseConnections(const QString& Reason) {
        std::lock_guard lock(fRefusalMutex);
        fRefusal = Reason;
    }
    // The remote profiles the desktop's profile was asked to take, in order.
    std::vector<TTetheringProfileInfo> AskedToAccept() {
        std::lock_guard lock(fRefusalMutex);
        return fAcceptAsked;
    }

private:
    // The window's connect handler: the first listed profile gets the desktop name. Catches nothing.
    void AfterConnect(const TTetheringProfileInfo& Info) {
        TConnectSeen seen{Info, QThread::currentThreadId(), Manager->RemoteProfiles().Count(), {}};
        struct TRecord {
            TDesktopSide* Side;
            TConnectSeen& Seen;
            ~TRecord() {
                std::lock_guard lock(Side->Mutex);
                Side->Connects.push_back(Seen);
            }
        } record{this, seen};
        seen.Outcome = QStringLiteral("threw");
        if (ThrowInAfterConnect)
            throw std::runtime_error("handler failure");
        const TTetheringProfileInfo first = Manager->RemoteProfiles()[0];
        seen.Outcome = Profile->SendString(first, QStringLiteral("DesktopName"), DesktopName)
                           ? QStringLiteral("sent")
                           : QStringLiteral("refused");
    }

    QThread fThread;
    QObject fContext;
    // Read on the desktop's network thread as a companion connects.
    std::mutex fRefusalMutex;
    QString fRefusal;
    std::vector<TTetheringProfileInfo> fAcceptAsked;
};

// Stands between a companion and the desktop, message by message, on a thread of its own (the
// companion's calls block the test thread). Armed with a message type, it lets Skip messages of that
// type pass and then cuts both connections when the next one comes by, instead of passing it on: a
// connection lost at exactly that point. It cuts once per arming; after that everything passes.
class TCutProxy {
public:
    explicit TCutProxy(quint16 Target) : fTarget(Target) {
        fThread.start();
        fContext.moveToThread(&fThread);
        TetheringHandOff::Invoke(&fContext, [this] {
            fServer = new QTcpServer(&fContext);
            fServer->listen(QHostAddress::LocalHost, 0);
            QObject::connect(fServer, &QTcpServer::newConnection, &fContext, [this] { Accept(); });
            Port = fServer->serverPort();
        }, Qt::BlockingQueuedConnection);
    }
    ~TCutProxy() {
        TetheringHandOff::Invoke(&fContext, [this] { delete fServer; }, Qt::BlockingQueuedConnection);
        fThread.quit();
        fThread.wait();
    }
    TCutProxy(const TCutProxy&) = delete;
    TCutProxy& operator=(const TCutProxy&) = delete;

    // FromCompanion picks the direction the message must travel; Skip counts the messages of that type
    // and direction that still pass, on any connection, before the one that is cut.
    void CutAt(TetheringProtocol::TMessageType Type, bool FromCompanion, int Skip = 0) {
        // The type goes last: the proxy's thread reads it first, and then the rest is in place.
        fCut = false;
        fCutFromCompanion = FromCompanion;
        fSkip = Skip;
        fCutAt = Type;
    }
    bool HasCut() const { return fCut; }

    quint16 Port = 0;

private:
    // Whether Message, travelling in the direction FromCompanion says, is the one to cut at.
    bool CutsAt(const QCborMap& Message, bool FromCompanion) {
        if (Message.value(QLatin1StringView("t")).toInteger() != fCutAt.load() ||
            FromCompanion != fCutFromCompanion.load())
            return false;
        if (fSkip.load() > 0) {
            --fSkip;
            return false;
        }
        fCutAt = 0;
        fCut = true;
        return true;
    }

    void Accept() {
        while (QTcpSocket* companion = fServer->nextPendingConnection()) {
            auto* desktop = new QTcpSocket(companion);
            auto* up = new TetheringProtocol::TFrameDecoder;
            auto* down = new TetheringProtocol::TFrameDecoder;
            QObject::connect(companion, &QObject::destroyed, [up, down] {
                delete up;
                delete down;
            });
            auto pass = [this, companion, desktop](QTcpSocket* From, QTcpSocket* To,
                                                   TetheringProtocol::TFrameDecoder* Decoder) {
                Decoder->Append(From->readAll());
                QCborMap message;
                QString error;
                while (Decoder->Next(message, error) == TetheringProtocol::TFrameDecoder::frMessage) {
                    if (CutsAt(message, From == companion)) {
                        desktop->abort();
                        companion->abort();
                        companion->deleteLater();
                        return;
                    }
                    To->write(TetheringProtocol::EncodeFrame(message));
                }
            };
            QObject::connect(companion, &QTcpSocket::readyRead, companion,
                             [=] { pass(companion, desktop, up); });
            QObject::connect(desktop, &QTcpSocket::readyRead, companion,
                             [=] { pass(desktop, companion, down); });
            QObject::connect(companion, &QTcpSocket::disconnected, companion, [=] {
                desktop->disconnectFromHost();
                companion->deleteLater();
            });
            QObject::connect(desktop, &QTcpSocket::disconnected, companion, [=] {
                companion->disconnectFromHost();
            });
            desktop->connectToHost(QHostAddress::LocalHost, fTarget);
            desktop->waitForConnected(3000);
        }
    }

    const quint16 fTarget;
    QThread fThread;
    QObject fContext;
    QTcpServer* fServer = nullptr;
    std::atomic<qint64> fCutAt{0};
    std::atomic<bool> fCutFromCompanion{false};
    std::atomic<int> fSkip{0};
    std::atomic<bool> fCut{false};
};

// Names the desktop's profile without having discovered it.
inline TTetheringProfileInfo ProfileRef(TDesktopSide& Desktop) {
    TTetheringProfileInfo info;
    info.ManagerIdentifier = Desktop.Manager->Identifier();
    info.ProfileIdentifier = Desktop.Profile->Identifier();
    return info;
}

// A companion: manager and profile owned by the calling thread.
struct TActiveSide {
    explicit TActiveSide(const QString& Group = QStringLiteral("Zelvane")) {
        Manager = std::make_unique<TTetheringManager>();
        UseLoopback(Manager.get());
        Manager->SetDiscoverable(false);
        Profile = std::make_unique<TTetheringAppProfile>();
        Profile->SetManager(Manager.get());
        Profile->SetText(QStringLiteral("Companion"));
        Profile->SetGroup(Group);
        Profile->OnResourceReceived = [this](QObject*, const TRemoteResource& Resource) {
            TReceived r = Record(Resource);
            std::lock_guard lock(Mutex);
            Received.push_back(r);
        };
        Manager->WaitForListening();
    }
    ~TActiveSide() {
        Profile.reset();
        Manager.reset();
    }

    static TTetheringDiscoveryOptions Unicast(std::initializer_list<quint16> Ports, QStringList Groups = {},
                                              QStringList Texts = {}) {
        TTetheringDiscoveryOptions options;
        options.TimeoutMs = 300;
        options.UseBroadcast = false;
        options.UseMulticast = false;
        options.Groups = Groups;
        options.Texts = Texts;
        for (quint16 port : Ports)
            options.Targets.append({QHostAddress(QHostAddress::LocalHost), port});
        return options;
    }

    // Discover one desktop by its private port and pair with it.
    TTetheringPairResult PairWith(TDesktopSide& Desktop, const QString& Password = {}) {
        const TTetheringManagerInfoList found = Manager->DiscoverManagers(Unicast({Desktop.DiscoveryPort()}));
        if (found.Count() != 1)
            return {false, QStringLiteral("discovery found %1 managers").arg(found.Count())};
        DesktopManager = found[0];
        return Manager->PairManager(DesktopManager, Password);
    }

    TTetheringProfileInfo DesktopProfile(TDesktopSide& Desktop) const {
        for (const TTetheringProfileInfo& profile : Manager->RemoteProfiles()) {
            if (profile.ProfileIdentifier == Desktop.Profile->Identifier())
                return profile;
        }
        return {};
    }

    std::size_t ReceivedCount() {
        std::lock_guard lock(Mutex);
        return Received.size();
    }

    std::unique_ptr<TTetheringManager> Manager;
    std::unique_ptr<TTetheringAppProfile> Profile;
    TTetheringManagerInfo DesktopManager;
    std::mutex Mutex;
    std::vector<TReceived> Received;
};
