#pragma once

#include "tethering/TetheringClock.h"
#include "tethering/TetheringProtocol.h"

#include <QObject>
#include <QTcpSocket>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

// One connection to another manager, as a session sees it: frames out, messages in, and an end. It
// knows nothing of pairing or profiles. The session sets the three handlers before anything arrives.
class TTetheringLink {
public:
    virtual ~TTetheringLink() = default;

    std::function<void()> OnConnected;
    std::function<void(const QCborMap&)> OnMessage;
    // Called once, whatever ended the connection.
    std::function<void(const QString&)> OnClosed;

    // Frame is one encoded frame. Answer: sent because of a message the peer sent (an acknowledgement,
    // a result, a list); see TTetheringTcpLink for what that changes.
    virtual void Send(const QByteArray& Frame, bool Answer) = 0;
    // Ends the connection: when Tell, tells the peer why first (Goodbye on shutdown, Error on bad input).
    virtual void Close(const QString& Reason, TetheringProtocol::TMessageType Farewell, bool Tell) = 0;
    // While paused, nothing more is read from the peer: what it sends waits in a bounded buffer and
    // then in the network, which holds the sender back. The pause does not count as the peer's silence.
    virtual void SetReadingPaused(bool Paused) = 0;
    // The longest frame taken from the peer from now on (at most the protocol's maximum).
    virtual void SetMaxFrameSize(qsizetype Size) = 0;
    virtual QString PeerAddress() const = 0;
};

// A link over TCP, on the network thread: frames, keep-alive and the dead-peer timer.
//
// Answers: reading stops while more than AnswerHighWater of answers wait to go out, and goes on below
// the low mark: a peer that does not take its answers cannot make the link queue them without end.
// One that has taken nothing at all for the dead-peer time meanwhile is closed. What we send of our
// own accord (resources, pings) never holds reading back, so two ends that both send large resources,
// or a receiver that pauses on purpose, cannot stall each other.
class TTetheringTcpLink final : public QObject, public TTetheringLink {
    Q_OBJECT
public:
    // Takes a connected socket (accepted) or a fresh one to connect with ConnectTo.
    TTetheringTcpLink(QTcpSocket* Socket, TTetheringClock& Clock, int KeepAliveMs, int DeadPeerMs,
                      QObject* Parent = nullptr);
    ~TTetheringTcpLink() override;

    void ConnectTo(const QHostAddress& Address, quint16 Port);
    void Send(const QByteArray& Frame, bool Answer) override;
    void Close(const QString& Reason, TetheringProtocol::TMessageType Farewell, bool Tell) override;
    void SetReadingPaused(bool Paused) override;
    void SetMaxFrameSize(qsizetype Size) override { fDecoder.SetMaxFrameSize(Size); }
    // CBOR items and nesting taken in one frame; a frame past either ends the connection.
    void SetItemLimits(int MaxItems, int MaxDepth) { fDecoder.SetItemLimits(MaxItems, MaxDepth); }
    QString PeerAddress() const override { return fPeerAddress; }

    static constexpr qint64 AnswerHighWater = 1024 * 1024;
    static constexpr qint64 AnswerLowWater = 256 * 1024;

private:
    void socketConnected();
    void socketReadyRead();
    void socketBytesWritten(qint64 Bytes);
    void keepAliveTimeout();
    void deadPeerTimeout();
    void finish(const QString& Reason);
    bool ReadingHeld() const { return fReadingPaused || fAnswerBacklog; }
    void HoldReading();
    void ReleaseReading();

    QTcpSocket* fSocket;
    TTetheringClock& fClock;
    const int fKeepAliveMs;
    const int fDeadPeerMs;
    TetheringProtocol::TFrameDecoder fDecoder;
    std::unique_ptr<TTetheringTimer> fKeepAlive;
    std::unique_ptr<TTetheringTimer> fDeadPeer;
    // Since the peer last took bytes from us, or since we had nothing waiting for it.
    qint64 fWriteProgressMs = 0;
    // Bytes handed to the socket and bytes it has written, since the start; the answers among the
    // ones not yet written, each as (offset of its end, size).
    qint64 fQueued = 0;
    qint64 fWritten = 0;
    std::deque<std::pair<qint64, qint64>> fAnswers;
    qint64 fAnswersWaiting = 0;
    QString fPeerAddress;
    bool fClosed = false;
    bool fSentSinceTick = false;
    bool fReadingPaused = false; // by the owner
    bool fAnswerBacklog = false; // above AnswerHighWater until at or below AnswerLowWater
};
