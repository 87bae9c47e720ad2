#pragma once

#include <QByteArray>

// WebSocket frames as a client sends them, for the tests that play one.

// A client's frame: First is the first byte (FIN, reserved bits, opcode) as sent, the payload masked
// with a fixed key unless told otherwise. Length, when given, is what the header claims instead of
// the payload's size, and the payload is not sent.
inline QByteArray ClientFrame(quint8 First, const QByteArray& Payload, bool Masked = true, qint64 Length = -1) {
    QByteArray frame(1, char(First));
    const quint64 length = Length >= 0 ? quint64(Length) : quint64(Payload.size());
    const char mask = Masked ? char(0x80) : char(0);
    if (length < 126) {
        frame.append(char(mask | char(length)));
    } else if (length <= 0xFFFF) {
        frame.append(char(mask | 126));
        frame.append(char(length >> 8)).append(char(length));
    } else {
        frame.append(char(mask | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char(length >> shift));
    }
    const char key[4] = {'\x37', '\xfa', '\x21', '\x3d'};
    if (Masked)
        frame.append(key, 4);
    if (Length >= 0)
        return frame;
    for (qsizetype i = 0; i < Payload.size(); ++i)
        frame.append(Masked ? char(Payload[i] ^ key[i % 4]) : Payload[i]);
    return frame;
}

// A whole masked frame of Opcode.
inline QByteArray MaskedFrame(quint8 Opcode, const QByteArray& Payload) {
    return ClientFrame(quint8(0x80 | Opcode), Payload);
}
