#include "tethering/TetheringLink.h"

#include "tethering/TetheringMessages.h"
#include "tethering/TetheringSafeText.h"

using namespace TetheringProtocol;

namespace {

constexpr qint64 ReadBufferSize = 256 * 1024;

} // namespace

TTetheringTcpLink::TTetheringTcpLink(QTcpSocket* Socket, TTetheringClock& Clock, int KeepAliveMs, int DeadPeerMs,
                                     QObject* Parent)
    : QObject(Parent), fSocket(Socket), fClock(Clock), fKeepAliveMs(KeepAliveMs), fDeadPeerMs(DeadPeerMs),
      fKeepAlive(Clock.CreateTimer([this] { keepAliveTimeout(); })),
      fDeadPeer(Clock.CreateTimer([this] { deadPeerTimeout(); })) {
    fSocket->setParent(this);
    // Bounds what the socket takes in while reading is paused; unpaused, every read empties it.
    fSocket->setReadBufferSize(ReadBufferSize);
    connect(fSocket, &QTcpSocket::readyRead, this, &TTetheringTcpLink::socketReadyRead);
    connect(fSocket, &QTcpSocket::bytesWritten, this, &TTetheringTcpLink::socketBytesWritten);
    connect(fSocket, &QTcpSocket::disconnected, this,
            [this] { finish(QStringLiteral("connection closed by the peer")); });
    connect(fSocket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        finish(QStringLiteral("socket error: %1").arg(fSocket->errorString()));
    });
    connect(fSocket, &QTcpSocket::connected, this, &TTetheringTcpLink::socketConnected);
    if (fSocket->state() == QAbstractSocket::ConnectedState) {
        fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        fPeerAddress = fSocket->peerAddress().toString();
        fDeadPeer->Start(fDeadPeerMs);
        fKeepAlive->Start(fKeepAliveMs);
    }
}

TTetheringTcpLink::~TTetheringTcpLink() {
    fSocket->disconnect(this);
    // A farewell may still be on its way out: the socket goes once control is back in the event loop.
    fSocket->setParent(nullptr);
    fSocket->deleteLater();
}

void TTetheringTcpLink::socketConnected() {
    fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    fPeerAddress = fSocket->peerAddress().toString();
    fDeadPeer->Start(fDeadPeerMs);
    fKeepAlive->Start(fKeepAliveMs);
    if (OnConnected)
        OnConnected();
}

void TTetheringTcpLink::ConnectTo(const QHostAddress& Address, quint16 Port) {
    // A connection attempt that hangs counts as a dead peer too.
    fDeadPeer->Start(fDeadPeerMs);
    fSocket->connectToHost(Address, Port);
}

void TTetheringTcpLink::Send(const QByteArray& Frame, bool Answer) {
    if (fClosed)
        return;
    // From the moment something waits for the peer, it has the dead-peer time to take some of it.
    if (fSocket->bytesToWrite() == 0)
        fWriteProgressMs = fClock.NowMs();
    fSocket->write(Frame);
    fQueued += Frame.size();
    fSentSinceTick = true;
    if (!Answer)
        return;
    fAnswers.emplace_back(fQueued, Frame.size());
    fAnswersWaiting += Frame.size();
    if (!fAnswerBacklog && fAnswersWaiting > AnswerHighWater) {
        fAnswerBacklog = true;
        HoldReading();
    }
}

void TTetheringTcpLink::socketBytesWritten(qint64 Bytes) {
    fWriteProgressMs = fClock.NowMs();
    fWritten += Bytes;
    while (!fAnswers.empty() && fAnswers.front().first <= fWritten) {
        fAnswersWaiting -= fAnswers.front().second;
        fAnswers.pop_front();
    }
    if (fAnswerBacklog && fAnswersWaiting <= AnswerLowWater) {
        fAnswerBacklog = false;
        ReleaseReading();
    }
}

void TTetheringTcpLink::Close(const QString& Reason, TMessageType Farewell, bool Tell) {
    if (fClosed)
        return;
    if (Tell && fSocket->state() == QAbstractSocket::ConnectedState) {
        fSocket->write(Farewell == mtError ? EncodeFrame(TError{Reason}) : EncodeFrame(TGoodbye{Reason}));
        fSocket->flush();
    }
    finish(Reason);
    // Whatever was queued still goes out before the close.
    fSocket->disconnectFromHost();
}

void TTetheringTcpLink::finish(const QString& Reason) {
    if (fClosed)
        return;
    fClosed = true;
    fKeepAlive->Stop();
    fDeadPeer->Stop();
    if (OnClosed)
        OnClosed(Reason);
}

void TTetheringTcpLink::SetReadingPaused(bool Paused) {
    if (fReadingPaused == Paused || fClosed)
        return;
    fReadingPaused = Paused;
    if (Paused)
        HoldReading();
    else
        ReleaseReading();
}

void TTetheringTcpLink::HoldReading() {
    // What the peer sends meanwhile is not looked at, so its silence cannot be told either.
    fDeadPeer->Stop();
}

void TTetheringTcpLink::ReleaseReading() {
    if (ReadingHeld() || fClosed)
        return;
    fDeadPeer->Start(fDeadPeerMs);
    // Frames already decoded into the buffer, and bytes the socket holds, raise no new readyRead.
    QMetaObject::invokeMethod(this, &TTetheringTcpLink::socketReadyRead, Qt::QueuedConnection);
}

void TTetheringTcpLink::socketReadyRead() {
    if (fClosed) {
        fSocket->readAll();
        return;
    }
    if (ReadingHeld())
        return;
    fDeadPeer->Start(fDeadPeerMs);
    fDecoder.Append(fSocket->readAll());
    for (;;) {
        QCborMap message;
        QString error;
        const TFrameDecoder::TResult result = fDecoder.Next(message, error);
        if (result == TFrameDecoder::frNeedMore)
            return;
        if (result == TFrameDecoder::frError) {
            qCWarning(lcTethering) << "closing connection to" << fPeerAddress << "bad frame:" << SafeRemoteText(error, 200);
            Close(QStringLiteral("bad frame: %1").arg(error), mtError, true);
            return;
        }
        if (OnMessage)
            OnMessage(message);
        if (fClosed || ReadingHeld())
            return;
    }
}

void TTetheringTcpLink::deadPeerTimeout() {
    const QString reason = QStringLiteral("no data from the peer for %1 ms").arg(fDeadPeerMs);
    qCInfo(lcTethering).noquote() << "closing connection to" << fPeerAddress << SafeRemoteText(reason, 200);
    Close(reason, mtGoodbye, true);
}

void TTetheringTcpLink::keepAliveTimeout() {
    if (fClosed)
        return;
    fKeepAlive->Start(fKeepAliveMs);
    // Only a peer that leaves its answers piling up is closed for taking nothing: one that is slow to
    // read what we chose to send it may be pausing on purpose, and is alive while it talks.
    if (fAnswerBacklog && fClock.NowMs() - fWriteProgressMs >= fDeadPeerMs) {
        const QString reason = QStringLiteral("the peer took none of %1 bytes of answers for %2 ms")
                                   .arg(fAnswersWaiting)
                                   .arg(fDeadPeerMs);
        qCInfo(lcTethering).noquote() << "closing connection to" << fPeerAddress << SafeRemoteText(reason, 200);
        // Nothing more could reach it, a farewell included: what waits for it is dropped at once.
        Close(reason, mtGoodbye, false);
        fSocket->abort();
        return;
    }
    if (!fSentSinceTick)
        Send(EncodeFrame(TPing{}), false);
    fSentSinceTick = false;
}
