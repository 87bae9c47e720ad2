/*
 * Turns a typed host and port into an address and back into text. Reading splits off the port
 * first, checks it, then settles the host by trying an address, "localhost" and last a name
 * lookup. No value returned means success; Out.Port may already be written when an error comes
 * back, so Out counts only on success.
 */
#include "link/HostPort.h"

#include <QHostInfo>

#include <algorithm>

using namespace Qt::StringLiterals;

std::optional<THostError> ParseHostPort(const QString& Text, quint16 DefaultPort, bool Resolve, THostPort& Out) {
    QString host = Text;
    std::optional<QString> port;
    if (Text.startsWith(u'[')) {
        const qsizetype close = Text.indexOf(u']');
        if (close < 0 || (close + 1 < Text.size() && Text[close + 1] != u':'))
            return THostError{false, u"expected [ADDRESS]:PORT, found '%1'"_s.arg(Text)};
        host = Text.mid(1, close - 1);
        // "[::1]:" gives a port that is present but empty, which the digit check refuses instead
        // of falling back to DefaultPort.
        if (close + 1 < Text.size())
            port = Text.mid(close + 2);
    } else if (Text.count(u':') == 1) {
        host = Text.left(Text.indexOf(u':'));
        port = Text.mid(Text.indexOf(u':') + 1);
    }
    Out.Port = DefaultPort;
    if (port) {
        bool ok = false;
        const uint value = port->toUInt(&ok);
        // toUInt takes leading blanks and a sign; a port is digits alone.
        const bool digits = !port->isEmpty() && std::all_of(port->begin(), port->end(), [](QChar C) {
            return C >= u'0' && C <= u'9';
        });
        if (!ok || !digits || value < 1 || value > 65535)
            return THostError{false, u"expected a port from 1 to 65535 in '%1'"_s.arg(Text)};
        Out.Port = static_cast<quint16>(value);
    }
    if (host.isEmpty())
        return THostError{false, u"expected a host in '%1'"_s.arg(Text)};
    // Only a guess at the form: a name such as "a.b.c.d" also has three dots, fails setAddress and
    // goes on as a host name.
    const bool addressForm = host.count(u'.') == 3 || host.contains(u':');
    if (addressForm && Out.Address.setAddress(host))
        return std::nullopt;
    if (host == u"localhost"_s) {
        Out.Address = QHostAddress(QHostAddress::LocalHost);
        return std::nullopt;
    }
    if (!Resolve)
        return THostError{false, u"'%1' is not an address"_s.arg(host)};
    // Blocks the calling thread until the lookup ends.
    const QHostInfo info = QHostInfo::fromName(host);
    const QList<QHostAddress> addresses = info.addresses();
    if (addresses.isEmpty())
        return THostError{true, u"cannot find host '%1': %2"_s.arg(host, info.errorString())};
    const auto v4 = std::find_if(addresses.begin(), addresses.end(),
                                 [](const QHostAddress& A) { return A.protocol() == QAbstractSocket::IPv4Protocol; });
    Out.Address = v4 != addresses.end() ? *v4 : addresses.front();
    return std::nullopt;
}

QString HostPortText(const QHostAddress& Address, quint16 Port) {
    // Without brackets "::1" with port 80 would become "::1:80", whose several colons
    // ParseHostPort takes for a bare address.
    const QString host =
        Address.protocol() == QAbstractSocket::IPv6Protocol ? u"["_s + Address.toString() + u"]"_s : Address.toString();
    return host + u":"_s + QString::number(Port);
}
