#pragma once

#include "tethering/TetheringProtocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <utility>

// One TCP connection to another manager: frames in and out, keep-alive and the dead-peer timer.
// Lives on the network thread. It knows nothing of pairing or profiles; the engine reads its messages.
class TTetheringLink : public QObject {
    Q_OBJECT
public:
    // Takes a connected socket (accepted) or a fresh one to connect with ConnectTo.
    TTetheringLink(QTcpSocket* Socket, int KeepAliveMs, int DeadPeerMs, QObject* Parent);
    ~TTetheringLink() override;

    void ConnectTo(const QHostAddress& Address, quint16 Port);
    bool IsOpen() const { return !fClosed && fSocket->state() == QAbstractSocket::ConnectedState; }
    void Send(const QCborMap& Message, bool Answer = false);
    // Ends the connection: optionally tells the peer why (Goodbye on shutdown, Error on bad input).
    void Close(const QString& Reason, TetheringProtocol::TMessageType Farewell = TetheringProtocol::mtGoodbye,
               bool Tell = true);
    QString PeerAddress() const { return fPeerAddress; }
    // While paused, nothing more is read from the peer: what it sends waits in a bounded buffer and
    // then in the network, which holds the sender back. The pause does not count as the peer's silence.
    void SetReadingPaused(bool Paused);
    // The longest frame taken from the peer from now on (at most the protocol's maximum).
    void SetMaxFrameSize(qsizetype Size) { fDecoder.SetMaxFrameSize(Size); }

    // An answer: a message sent because of one the peer sent (an acknowledgement, a result, a list).
    // Reading stops while more than AnswerHighWater of answers wait to go out, and goes on below the
    // low mark: a peer that does not take its answers cannot make the link queue them without end.
    // One that has taken nothing at all for the dead-peer time meanwhile is closed. What we send of
    // our own accord (resources, pings) never holds reading back, so two ends that both send large
    // resources, or a receiver that pauses on purpose, cannot stall each other.
    void SendAnswer(const QCborMap& Message) { Send(Message, true); }
    static constexpr qint64 AnswerHighWater = 1024 * 1024;
    static constexpr qint64 AnswerLowWater = 256 * 1024;

Q_SIGNALS:
    void Connected();
    void MessageReceived(const QCborMap& Message);
    // Emitted once, whatever ended the connection.
    void Closed(const QString& Reason);

private:
    void socketReadyRead();
    void socketBytesWritten(qint64 Bytes);
    void keepAliveTimeout();
    void finish(const QString& Reason);
    bool ReadingHeld() const { return fReadingPaused || fAnswerBacklog; }
    void HoldReading();
    void ReleaseReading();

    QTcpSocket* fSocket;
    TetheringProtocol::TFrameDecoder fDecoder;
    QTimer fKeepAlive;
    QTimer fDeadPeer;
    // Since the peer last took bytes from us, or since we had nothing waiting for it.
    QElapsedTimer fWriteProgress;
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
