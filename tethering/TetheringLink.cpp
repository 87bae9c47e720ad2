#include "tethering/TetheringLink.h"

using namespace TetheringProtocol;

namespace {

constexpr qint64 ReadBufferSize = 256 * 1024;

} // namespace

TTetheringLink::TTetheringLink(QTcpSocket* Socket, int KeepAliveMs, int DeadPeerMs, QObject* Parent)
    : QObject(Parent), fSocket(Socket) {
    fSocket->setParent(this);
    // Bounds what the socket takes in while reading is paused; unpaused, every read empties it.
    fSocket->setReadBufferSize(ReadBufferSize);
    fKeepAlive.setInterval(KeepAliveMs);
    fDeadPeer.setInterval(DeadPeerMs);
    fDeadPeer.setSingleShot(true);
    connect(&fKeepAlive, &QTimer::timeout, this, &TTetheringLink::keepAliveTimeout);
    connect(&fDeadPeer, &QTimer::timeout, this, [this] {
        const QString reason = QStringLiteral("no data from the peer for %1 ms").arg(fDeadPeer.interval());
        qCInfo(lcTethering).noquote() << "closing connection to" << fPeerAddress << reason;
        Close(reason);
    });
    connect(fSocket, &QTcpSocket::readyRead, this, &TTetheringLink::socketReadyRead);
    connect(fSocket, &QTcpSocket::bytesWritten, this, &TTetheringLink::socketBytesWritten);
    connect(fSocket, &QTcpSocket::disconnected, this,
            [this] { finish(QStringLiteral("connection closed by the peer")); });
    connect(fSocket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        finish(QStringLiteral("socket error: %1").arg(fSocket->errorString()));
    });
    connect(fSocket, &QTcpSocket::connected, this, [this] {
        fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        fPeerAddress = fSocket->peerAddress().toString();
        fDeadPeer.start();
        fKeepAlive.start();
        Q_EMIT Connected();
    });
    if (fSocket->state() == QAbstractSocket::ConnectedState) {
        fSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        fPeerAddress = fSocket->peerAddress().toString();
        fDeadPeer.start();
        fKeepAlive.start();
    }
}

TTetheringLink::~TTetheringLink() {
    fSocket->disconnect(this);
}

void TTetheringLink::ConnectTo(const QHostAddress& Address, quint16 Port) {
    // A connection attempt that hangs counts as a dead peer too.
    fDeadPeer.start();
    fSocket->connectToHost(Address, Port);
}

void TTetheringLink::Send(const QCborMap& Message, bool Answer) {
    if (fClosed)
        return;
    // From the moment something waits for the peer, it has the dead-peer time to take some of it.
    if (fSocket->bytesToWrite() == 0)
        fWriteProgress.start();
    const QByteArray frame = EncodeFrame(Message);
    fSocket->write(frame);
    fQueued += frame.size();
    fSentSinceTick = true;
    if (!Answer)
        return;
    fAnswers.emplace_back(fQueued, frame.size());
    fAnswersWaiting += frame.size();
    if (!fAnswerBacklog && fAnswersWaiting > AnswerHighWater) {
        fAnswerBacklog = true;
        HoldReading();
    }
}

void TTetheringLink::socketBytesWritten(qint64 Bytes) {
    fWriteProgress.start();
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

void TTetheringLink::Close(const QString& Reason, TMessageType Farewell, bool Tell) {
    if (fClosed)
        return;
    if (Tell && fSocket->state() == QAbstractSocket::ConnectedState) {
        QCborMap message = MakeMessage(Farewell);
        message.insert(QLatin1StringView("reason"), Reason);
        fSocket->write(EncodeFrame(message));
        fSocket->flush();
    }
    finish(Reason);
    // Whatever was queued still goes out before the close.
    fSocket->disconnectFromHost();
}

void TTetheringLink::finish(const QString& Reason) {
    if (fClosed)
        return;
    fClosed = true;
    fKeepAlive.stop();
    fDeadPeer.stop();
    Q_EMIT Closed(Reason);
}

void TTetheringLink::SetReadingPaused(bool Paused) {
    if (fReadingPaused == Paused || fClosed)
        return;
    fReadingPaused = Paused;
    if (Paused)
        HoldReading();
    else
        ReleaseReading();
}

void TTetheringLink::HoldReading() {
    // What the peer sends meanwhile is not looked at, so its silence cannot be told either.
    fDeadPeer.stop();
}

void TTetheringLink::ReleaseReading() {
    if (ReadingHeld() || fClosed)
        return;
    fDeadPeer.start();
    // Frames already decoded into the buffer, and bytes the socket holds, raise no new readyRead.
    QMetaObject::invokeMethod(this, &TTetheringLink::socketReadyRead, Qt::QueuedConnection);
}

void TTetheringLink::socketReadyRead() {
    if (fClosed) {
        fSocket->readAll();
        return;
    }
    if (ReadingHeld())
        return;
    fDeadPeer.start();
    fDecoder.Append(fSocket->readAll());
    for (;;) {
        QCborMap message;
        QString error;
        const TFrameDecoder::TResult result = fDecoder.Next(message, error);
        if (result == TFrameDecoder::frNeedMore)
            return;
        if (result == TFrameDecoder::frError) {
            qCWarning(lcTethering) << "closing connection to" << fPeerAddress << "bad frame:" << error;
            Close(QStringLiteral("bad frame: %1").arg(error), mtError);
            return;
        }
        Q_EMIT MessageReceived(message);
        if (fClosed || ReadingHeld())
            return;
    }
}

void TTetheringLink::keepAliveTimeout() {
    // Only a peer that leaves its answers piling up is closed for taking nothing: one that is slow to
    // read what we chose to send it may be pausing on purpose, and is alive while it talks.
    if (fAnswerBacklog && fWriteProgress.hasExpired(fDeadPeer.interval())) {
        const QString reason = QStringLiteral("the peer took none of %1 bytes of answers for %2 ms")
                                   .arg(fAnswersWaiting)
                                   .arg(fDeadPeer.interval());
        qCInfo(lcTethering).noquote() << "closing connection to" << fPeerAddress << reason;
        // Nothing more could reach it, a farewell included: what waits for it is dropped at once.
        Close(reason, mtGoodbye, false);
        fSocket->abort();
        return;
    }
    if (!fSentSinceTick)
        Send(MakeMessage(mtPing));
    fSentSinceTick = false;
}
