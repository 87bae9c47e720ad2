#pragma once

#include "tethering/TetheringTypes.h"

#include <QCborValue>
#include <QObject>
#include <QStringList>

#include <atomic>
#include <functional>
#include <future>
#include <memory>

class TTetheringManager;
struct TTetheringCore;

// An app profile: what a manager announces to remote managers and what their profiles connect to,
// send to and receive from.
//
// OnResourceReceived runs on the thread that owns the profile while the manager's event thread waits
// for it (SynchronizeEvents true, the default), or on that event thread when false. The resource and
// its stream are valid until the handler returns. OnAfterConnectProfile runs on a network thread of
// the manager, never the one that reads the network, so it may call SendString and wait for the
// acknowledgement; an exception that escapes it is logged and ends only that handler.
//
// OnAcceptConnect runs on the manager's network thread, the one that reads the network, while a remote
// profile's connect to this one waits for its answer: it must return soon and must not call the manager
// or a profile (their calls wait for that thread). An exception that escapes it refuses the connection.
class TTetheringAppProfile : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString Text READ Text WRITE SetText)
    Q_PROPERTY(QString Group READ Group WRITE SetGroup)
    Q_PROPERTY(bool Visible READ Visible WRITE SetVisible)
    Q_PROPERTY(bool Enabled READ Enabled WRITE SetEnabled)
    Q_PROPERTY(bool SynchronizeEvents READ SynchronizeEvents WRITE SetSynchronizeEvents)
public:
    explicit TTetheringAppProfile(QObject* Parent = nullptr);
    ~TTetheringAppProfile() override;

    TTetheringManager* Manager() const { return fManager; }
    // Registers the profile with the manager (and leaves the previous one).
    void SetManager(TTetheringManager* Value);
    QString Text() const { return fText; }
    void SetText(const QString& Value);
    QString Group() const { return fGroup; }
    void SetGroup(const QString& Value);
    bool Visible() const { return fVisible; }
    void SetVisible(bool Value);
    bool Enabled() const { return fEnabled; }
    void SetEnabled(bool Value);
    bool SynchronizeEvents() const { return fSynchronizeEvents.load(); }
    void SetSynchronizeEvents(bool Value) { fSynchronizeEvents = Value; }
    // The profile shares no actions and no resources of its own: everything arrives as sent strings
    // and streams.
    QStringList Actions() const { return {}; }
    QStringList Resources() const { return {}; }

    QString Identifier() const { return fIdentifier; }
    TTetheringProfileInfo Info() const;

    // Asks the remote profile to accept this one and to connect back. Blocks until answered.
    bool Connect(const TTetheringProfileInfo& AProfile);
    // The same, saying why it failed: the remote profile's own reason when it refused.
    TTetheringConnectResult TryConnect(const TTetheringProfileInfo& AProfile);
    // Deliver to a connected remote profile, where the resource's Hint is Description. True when the
    // receiver acknowledged, false when it refused, the connection went or no answer came in time.
    // Throw ETetheringException when this profile is not connected to AProfile (or the value exceeds
    // the frame maximum). SendStream sends the whole stream, 0 to Size, and leaves its position.
    bool SendString(const TTetheringProfileInfo& AProfile, const QString& Description, const QString& Text);
    bool SendStream(const TTetheringProfileInfo& AProfile, const QString& Description, TStream& Stream);

    // The same without waiting: the future holds the acknowledgement, or the ETetheringException the
    // blocking form would throw. Several sends may be in flight; each profile pair keeps their order.
    std::future<bool> SendStringAsync(const TTetheringProfileInfo& AProfile, const QString& Description,
                                      const QString& Text);
    std::future<bool> SendStreamAsync(const TTetheringProfileInfo& AProfile, const QString& Description,
                                      TStream& Stream);

    TTetheringProfileEvent OnAfterConnectProfile;
    TResourceUpdatedEvent OnResourceReceived;
    // Whether to take the connection that the remote profile Remote asks for: empty takes it, any other
    // text refuses it, and the remote side's connect fails with that text as its reason, which it shows
    // to people ("This desktop is full", say). A refused profile is not connected back and raises no
    // OnAfterConnectProfile; a connection made before stays as it is. Unset, every connection is taken.
    std::function<QString(const TTetheringProfileInfo& Remote)> OnAcceptConnect;

private:
    bool SendValue(const TTetheringProfileInfo& AProfile, const QString& Description, const QCborValue& Value);
    std::future<bool> SendValueAsync(const TTetheringProfileInfo& AProfile, const QString& Description,
                                     const QCborValue& Value);
    static QCborValue StreamBytes(TStream& Stream);
    void Register();
    void Unregister();
    void ManagerGone();

    const QString fIdentifier;
    TTetheringManager* fManager = nullptr;
    std::shared_ptr<TTetheringCore> fCore;
    QString fText = QStringLiteral("TetheringAppProfile");
    QString fGroup;
    bool fVisible = true;
    bool fEnabled = true;
    std::atomic<bool> fSynchronizeEvents{true};
};
