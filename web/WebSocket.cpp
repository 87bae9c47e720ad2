#include "web/WebSocket.h"

#include <QTcpSocket>

using namespace WebSocketFrames;

TWebSocket::TWebSocket(QTcpSocket* Raw, qint64 MaxMessageBytes, qint64 MaxUnsentBytes, QObject* Parent)
    : QObject(Parent), fRaw(Raw), fReader(MaxMessageBytes), fMaxUnsentBytes(MaxUnsentBytes),
      fMaxReadWhileClosing(MaxMessageBytes + 64 * 1024) {
    fRaw->setParent(this);
    connect(fRaw, &QTcpSocket::readyRead, this, [this] { ReadFrames(); });
    connect(fRaw, &QTcpSocket::disconnected, this, &TWebSocket::Disconnected);
}

void TWebSocket::Start(QByteArrayView Key) {
    fStarted = true;
    if (!IsConnected()) {
        // Gone before it was handed over: whoever holds it hears so as from any other socket.
        QMetaObject::invokeMethod(this, [this] { Q_EMIT Disconnected(); }, Qt::QueuedConnection);
        return;
    }
    Write(HandshakeResponse(Key));
    ReadFrames();
}

void TWebSocket::SendBinary(const QByteArray& Message) {
    if (!fClosing && IsConnected())
        Write(Encode(woBinary, Message));
}

void TWebSocket::Ping() {
    if (!fClosing && IsConnected())
        Write(Encode(woPing, {}));
}

void TWebSocket::Close(int Code, const QString& Reason) {
    if (fClosing || !IsConnected())
        return;
    fClosing = true;
    Write(EncodeClose(Code, Reason));
}

void TWebSocket::Abort() {
    fClosing = true;
    fRaw->abort();
}

bool TWebSocket::IsConnected() const {
    return fRaw->state() == QAbstractSocket::ConnectedState;
}

qint64 TWebSocket::BytesToWrite() const {
    return fRaw->bytesToWrite();
}

QHostAddress TWebSocket::PeerAddress() const {
    return fRaw->peerAddress();
}

void TWebSocket::ReadFrames() {
    if (!fStarted)
        return;
    // Read in pieces, so that a burst is never copied whole; a handler may close or cut the socket
    // at any event, which ends the loop.
    while (IsConnected() && fRaw->bytesAvailable() > 0) {
        const QByteArray bytes = fRaw->read(64 * 1024);
        // After the desktop's close a page answers with its own, at most after a message it was
        // sending; a peer that goes on sending instead is no longer read (nor, from here, its close).
        if (fClosing && (fReadWhileClosing += bytes.size()) > fMaxReadWhileClosing) {
            fRaw->disconnectFromHost();
            return;
        }
        for (TWebSocketEvent& event : fReader.Feed(bytes)) {
            if (!IsConnected())
                return;
            switch (event.Kind) {
            case TWebSocketEvent::weMessage:
                // After its close, the desktop reads only the answering close.
                if (!fClosing)
                    Q_EMIT BinaryMessage(event.Payload);
                break;
            case TWebSocketEvent::wePing:
                // Counted before it is answered: a ping past the page's limit gets the close instead.
                if (!fClosing)
                    Q_EMIT PingReceived();
                if (!fClosing && IsConnected())
                    Write(Encode(woPong, event.Payload));
                break;
            case TWebSocketEvent::wePong:
                if (!fClosing)
                    Q_EMIT PongReceived();
                break;
            case TWebSocketEvent::weClose:
                // The client closes, or answers the desktop's close: the desktop ends the connection.
                if (!fClosing) {
                    fClosing = true;
                    Write(EncodeClose(event.Code == wcNoCode ? 0 : event.Code, {}));
                    Q_EMIT PeerClosed(event.Code, event.Reason);
                }
                if (IsConnected())
                    fRaw->disconnectFromHost();
                return;
            case TWebSocketEvent::weFault:
                // Closed as the desktop closes any socket: what the peer still sends is read (and
                // dropped) up to the bound above rather than left unread, since a connection closed
                // with bytes unread is reset, and a reset may take the close frame with it.
                if (!fClosing) {
                    fClosing = true;
                    Write(EncodeClose(event.Code, event.Reason));
                    Q_EMIT Failed(event.Code, event.Reason);
                }
                return;
            }
        }
    }
}

void TWebSocket::Write(const QByteArray& Frame) {
    fRaw->write(Frame);
    if (fRaw->bytesToWrite() > fMaxUnsentBytes) {
        Q_EMIT FellBehind();
        fRaw->abort();
    }
}
