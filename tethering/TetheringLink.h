#pragma once

#include "tethering/TetheringProtocol.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTcpSocket>
#include <QTimer>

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
    void Send(const QCborMap& Message);
    // Ends the connection: optionally tells the peer why (Goodbye on shutdown, Error on bad input).
    void Close(const QString& Reason, TetheringProtocol::TMessageType Farewell = TetheringProtocol::mtGoodbye,
               bool Tell = true);
    QString PeerAddress() const { return fPeerAddress; }
    // While paused, nothing more is read from the peer: what it sends waits in a bounded buffer and
    // then in the network, which holds the sender back. The pause does not count as the peer's silence.
    void SetReadingPaused(bool Paused);
    // The longest frame taken from the peer from now on (at most the protocol's maximum).
    void SetMaxFrameSize(qsizetype Size) { fDecoder.SetMaxFrameSize(Size); }

    // Reading also stops while more than this waits to go out to the peer, and goes on below the low
    // mark: a peer that does not take its answers cannot make the link queue answers without end. One
    // that takes nothing at all for the dead-peer time is closed.
    static constexpr qint64 WriteHighWater = 4 * 1024 * 1024;
    static constexpr qint64 WriteLowWater = 1024 * 1024;

Q_SIGNALS:
    void Connected();
    void MessageReceived(const QCborMap& Message);
    // Emitted once, whatever ended the connection.
    void Closed(const QString& Reason);

private:
    void socketReadyRead();
    void socketBytesWritten();
    void keepAliveTimeout();
    void finish(const QString& Reason);
    bool ReadingHeld() const { return fReadingPaused || fWriteBacklog; }
    void HoldReading();
    void ReleaseReading();

    QTcpSocket* fSocket;
    TetheringProtocol::TFrameDecoder fDecoder;
    QTimer fKeepAlive;
    QTimer fDeadPeer;
    // Since the peer last took bytes from us, or since we had nothing waiting for it.
    QElapsedTimer fWriteProgress;
    QString fPeerAddress;
    bool fClosed = false;
    bool fSentSinceTick = false;
    bool fReadingPaused = false; // by the owner
    bool fWriteBacklog = false;  // above WriteHighWater until below WriteLowWater
};
