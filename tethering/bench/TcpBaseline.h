#pragma once

// The floor every network benchmark here is measured against: a bare TCP request/acknowledge round
// trip on loopback, each request answered by one byte and waited for before the next.

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <chrono>
#include <functional>

// A server on a thread of its own that answers every RequestBytes bytes with one byte, at once.
class TTcpAcknowledger {
public:
    explicit TTcpAcknowledger(qsizetype RequestBytes) {
        fServer.listen(QHostAddress::LocalHost, 0);
        Port = fServer.serverPort();
        fServer.moveToThread(&fThread);
        QObject::connect(&fServer, &QTcpServer::newConnection, &fServer, [this, RequestBytes] {
            QTcpSocket* socket = fServer.nextPendingConnection();
            socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, RequestBytes] {
                while (socket->bytesAvailable() >= RequestBytes) {
                    socket->read(RequestBytes);
                    socket->write("a", 1);
                }
                socket->flush();
            });
        });
        fThread.start();
    }
    ~TTcpAcknowledger() {
        QMetaObject::invokeMethod(&fServer, [this] {
            fServer.close();
            fServer.moveToThread(QCoreApplication::instance()->thread());
        }, Qt::BlockingQueuedConnection);
        fThread.quit();
        fThread.wait();
    }
    TTcpAcknowledger(const TTcpAcknowledger&) = delete;
    TTcpAcknowledger& operator=(const TTcpAcknowledger&) = delete;

    quint16 Port = 0;

private:
    QThread fThread;
    QTcpServer fServer;
};

// A client of a TTcpAcknowledger. RoundTrip sends one request and waits for its byte; false when the
// link failed.
class TTcpRequester {
public:
    TTcpRequester(quint16 Port, qsizetype RequestBytes) : fRequest(RequestBytes, 'x') {
        fSocket.connectToHost(QHostAddress::LocalHost, Port);
        fConnected = fSocket.waitForConnected(3000);
        fSocket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    }

    bool Connected() const { return fConnected; }

    bool RoundTrip() {
        fSocket.write(fRequest);
        fSocket.flush();
        for (int tries = 0; fSocket.bytesAvailable() < 1 && tries < 5; ++tries)
            fSocket.waitForReadyRead(1000);
        return fSocket.read(1).size() == 1;
    }

private:
    QTcpSocket fSocket;
    QByteArray fRequest;
    bool fConnected = false;
};
