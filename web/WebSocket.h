#pragma once

#include "web/WebSocketFrames.h"

#include <QHostAddress>
#include <QObject>
#include <QString>

class QTcpSocket;

// One page's WebSocket on the desktop's side, over a connection whose upgrade request the gate has
// read and accepted. What is sent is never held back: a peer that lets more than MaxUnsentBytes wait
// (it reads nothing, or asks for pong after pong) is cut off. A close from either side ends with the
// desktop closing the connection, as the server should; a peer that never answers a close is left to
// whoever closed to cut (Abort). After the desktop's close (for a fault too) what the peer sends is
// read and dropped, up to a bound: a connection closed with bytes unread is reset, and a reset may
// take the close frame with it before the peer has read it.
class TWebSocket : public QObject {
    Q_OBJECT

public:
    // Takes Raw over (as its child). Nothing is sent or read until Start.
    TWebSocket(QTcpSocket* Raw, qint64 MaxMessageBytes, qint64 MaxUnsentBytes, QObject* Parent = nullptr);

    // Answers the upgrade with Key's accept and reads what the client sent after it.
    void Start(QByteArrayView Key);

    void SendBinary(const QByteArray& Message);
    void Ping();
    // Sends a close frame and reads nothing more but the client's answering close.
    void Close(int Code, const QString& Reason);
    // Drops the connection at once.
    void Abort();

    bool IsConnected() const;
    qint64 BytesToWrite() const;
    QHostAddress PeerAddress() const;

Q_SIGNALS:
    void BinaryMessage(const QByteArray& Message);
    // A ping was answered, or a pong came: each a frame the peer chose to send.
    void PingReceived();
    void PongReceived();
    // The peer closed (Code is wcNoCode when it gave none), or broke the protocol and is closed with
    // Code. Either way the connection ends once the close has left.
    void PeerClosed(int Code, const QString& Reason);
    void Failed(int Code, const QString& Reason);
    // What waits to be sent passed MaxUnsentBytes; the connection was cut.
    void FellBehind();
    void Disconnected();

private:
    void ReadFrames();
    void Write(const QByteArray& Frame);

    QTcpSocket* fRaw; // child
    TWebSocketReader fReader;
    qint64 fMaxUnsentBytes;
    // What is read after the desktop's close, and how much may be.
    qint64 fMaxReadWhileClosing;
    qint64 fReadWhileClosing = 0;
    bool fStarted = false;
    bool fClosing = false;
};
