#pragma once

#include "link/AppProtocol.h"
#include "scene/uScene.h"
#include "tethering/TetheringTypes.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

class TDesktopLinkWorker;
class TDesktopScanner;

// Where and how the companion looks for desktops. The defaults are those of the local network:
// broadcast and multicast probes on the protocol's discovery port.
struct TDesktopLinkSettings {
    // Targets, broadcast and multicast, and how long one search listens for answers. The group filter
    // is the link's own ("Zelvane").
    TTetheringDiscoveryOptions Discovery;
    // Where the companion's manager listens for its TCP connections.
    QHostAddress ListenAddress = QHostAddress::Any;
    TTetheringTimeouts Timeouts;
    // Pause between two searches that refresh the list of desktops.
    int RefreshIntervalMs = 3000;
    // Pause between two attempts to reach a desktop that is gone.
    int RetryIntervalMs = 1000;
};

enum class TLinkState : std::uint8_t {
    lsIdle,         // not connected, and not trying to be
    lsConnecting,   // the user asked for a desktop; pairing and connecting
    lsConnected,    // actions go out as they are made
    lsReconnecting, // the desktop went away; actions wait and go out, in order, once it is back
};

struct TLinkStatus {
    TLinkState State = TLinkState::lsIdle;
    // The desktop connected to, or last asked for; empty identifier when none.
    TTetheringManagerInfo Desktop;
    // Why the state changed, when there is more to say than the state: the reason a connection went
    // or a pairing failed, or the desktop's own reason for refusing the connection or a stroke (text
    // from the network: shown only through SafeRemoteText). Empty otherwise.
    QString Detail;
    // Actions made but not yet acknowledged by the desktop.
    int Waiting = 0;
};

// The companion's side of the tethering link: finds desktops of group "Zelvane", pairs with one,
// connects to its profile and sends it every scene action, one "SceneUpdate" stream each, several in
// flight at a time, and the stroke being drawn as "StrokeProgress" updates.
//
// Apart from making and destroying the link, nothing here blocks the caller. Every call returns at
// once and the work runs on two threads of the link's own: the worker, which owns the tethering manager
// and does pairing, connecting and sending one step at a time; and the scanner, which refreshes the
// list of desktops with searches that take the discovery time each, so that a search never holds up a
// stroke. The events below are raised on the thread that made the link.
//
// What the desktop holds: the worker keeps its own copy of the drawing, built from every action sent.
// The first time it connects to a desktop (a desktop it has not drawn on in this run, or one that was
// restarted), it sends a clear followed by the whole drawing, so that both hold the same list. After
// that every action goes out as it is made; while the connection is down, actions wait in order and go
// out once the same desktop is back. An action leaves the queue only when the desktop has acknowledged
// it; what went out and was not acknowledged when a connection went is sent again first, byte for
// byte, so the desktop applies it once.
class TDesktopLink : public QObject {
    Q_OBJECT

public:
    using TDesktopsEvent = std::function<void(QObject* Sender, const TTetheringManagerInfoList& Desktops)>;
    using TStatusEvent = std::function<void(QObject* Sender, const TLinkStatus& Status)>;
    using TDesktopNameEvent =
        std::function<void(QObject* Sender, const TTetheringManagerInfo& Desktop, const QString& Name)>;
    using TDesktopSurfaceEvent =
        std::function<void(QObject* Sender, const TTetheringManagerInfo& Desktop, const TSurfaceSize& Size)>;
    // Wrong: the desktop refused the password given; otherwise it asked for one and none was given.
    using TPasswordEvent = std::function<void(QObject* Sender, const TTetheringManagerInfo& Desktop, bool Wrong)>;
    using TSceneSyncEvent = std::function<void(QObject* Sender, const TSceneSync& Sync)>;
    using TLiveStrokesEvent = std::function<void(QObject* Sender, const std::vector<TLiveStrokeEntry>& Entries)>;
    using TProgressAnsweredEvent = std::function<void(QObject* Sender, int Count)>;

    explicit TDesktopLink(const TDesktopLinkSettings& Settings, QObject* Parent = nullptr);
    // Closes the connection, leaving the drawing on the desktop, and stops the threads.
    ~TDesktopLink() override;

    // Starts refreshing the list of desktops, now and then every RefreshIntervalMs.
    void Start();
    // Searches once more now.
    void RefreshDesktops();
    // Pairs with the desktop (with Password when it asks for one), connects and sends the drawing. Keeps
    // trying while the desktop cannot be reached, until Disconnect.
    void Connect(const TTetheringManagerInfo& Desktop, const QString& Password = {});
    // Closes the connection; the drawing stays on the desktop. Actions made afterwards wait for the
    // next connection.
    void Disconnect();
    // Ends the pairing with the desktop, which clears its drawing.
    void Unpair();
    // Queues one action for the desktop.
    void Send(const TSceneAction& Action);
    // Sends an update of the stroke being drawn, while connected; dropped otherwise. Either way
    // OnProgressAnswered says when it is no longer in flight.
    void SendProgress(const TStrokeProgress& Progress);

    TDesktopsEvent OnDesktopsFound;
    TStatusEvent OnStatusChange;
    // A connected desktop announced its name.
    TDesktopNameEvent OnDesktopName;
    // The desktop asked for told the size of its drawing surface: on connecting and after every change.
    TDesktopSurfaceEvent OnDesktopSurface;
    // The desktop asked for told its drawing, everyone's, or what changed of it (see TSceneSync), and
    // what the others' strokes in progress did.
    TSceneSyncEvent OnSceneSync;
    TLiveStrokesEvent OnLiveStrokes;
    // The desktop wants a password, or refused the one given. The link stops trying until Connect is
    // called again.
    TPasswordEvent OnPasswordRequest;
    // Count more stroke updates, in the order sent, are no longer in flight: the desktop answered them,
    // or they were dropped unsent. One sent before the connection went may be answered only after a
    // reconnection, or never.
    TProgressAnsweredEvent OnProgressAnswered;

private:
    friend class TDesktopLinkWorker;
    friend class TDesktopScanner;

    // Runs Work on this object's thread, later; dropped if the link is gone by then.
    void Post(std::function<void()> Work);

    QThread fWorkerThread;
    QThread fScannerThread;
    TDesktopLinkWorker* fWorker = nullptr;
    TDesktopScanner* fScanner = nullptr;
};
