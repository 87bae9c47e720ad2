#pragma once

#include "link/AppProtocol.h"

#include <QString>

#include <string>

// What a person draws with, as the desktop's list of people says it.
enum class TParticipantKind { pkApp, pkPage, pkCommandLine };

// One companion connected to the desktop, whichever way it reached it: a tethering companion or a
// drawing page. Its path reports each decoded message with its sender to the host
// (TDesktopHost::Receive), which answers with why it did not take it; the path hands that refusal
// back its own way. What the host has to say to the companion goes through this interface.
class TCompanionLink {
public:
    virtual ~TCompanionLink() = default;

    // Who the host knows the companion by: its manager's identifier, or "web:" and the page's id.
    virtual std::string Sender() const = 0;
    virtual TParticipantKind Kind() const = 0;
    // The name its person goes by, when the companion says one; empty otherwise.
    virtual QString GivenName() const = 0;
    // The person at the desktop removed it: its connection ends, and the companion is told Reason
    // where its path can say one. Never waits for the companion.
    virtual void Remove(const QString& Reason) = 0;
    // Still connected when the host gets round to registering it: a companion can go between its
    // connection, on a network thread, and the host's next turn.
    virtual bool StillConnected() const = 0;
    // The desktop's name, told once as the companion connects. May run on any thread.
    virtual void SendDesktopName(const QString& Name) = 0;
    // The drawing surface's size; the host tells each size once. Never waits for the companion.
    virtual void SendSurfaceSize(const TSurfaceSize& Size) = 0;
    // The desktop's drawing, or what changed of it (a "SceneSync" payload). Never waits.
    virtual void SendSceneSync(const QByteArray& Payload) = 0;
    // What others' strokes in progress did (a "LiveStrokes" payload). Never waits.
    virtual void SendLiveStrokes(const QByteArray& Payload) = 0;
    // Whether the last SceneSync or LiveStrokes is still on its way. The host sends the next one only after it, and
    // then with everything that changed meanwhile, so a companion that falls behind costs no backlog.
    virtual bool SyncBusy() const = 0;
};
