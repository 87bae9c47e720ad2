#pragma once

#include <QHostAddress>
#include <QString>

#include <optional>

struct THostPort {
    QHostAddress Address;
    quint16 Port = 0;
};

// What is wrong with a HOST[:PORT] text.
struct THostError {
    bool Lookup = false; // well formed, but no such host: not a mistake in what was typed
    QString Message;
};

// Reads HOST, HOST:PORT, [IPV6]:PORT or a bare IPv6 address; Port is DefaultPort when none is given.
// Only the usual forms count as addresses: a dotted quad, an IPv6 address or "localhost". Anything
// else is a host name, looked up only when Resolve is set, and otherwise refused: "1234" is not the
// address 0.0.4.210 but, say, the start of an identifier.
std::optional<THostError> ParseHostPort(const QString& Text, quint16 DefaultPort, bool Resolve, THostPort& Out);

// "ADDRESS:PORT", with brackets around an IPv6 address.
QString HostPortText(const QHostAddress& Address, quint16 Port);
