#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// The secret in every address of the drawing page, and the comparisons that must not tell an
// attacker how much of a guess was right.
namespace WebToken {

// 144 random bits: far beyond guessing over a network, and a whole number of base64 characters.
constexpr int RandomBytes = 18;
constexpr int Characters = 24;

// A new token from the system's random source, base64url without padding.
QByteArray New();
// Exactly Characters characters of the base64url alphabet.
bool IsWellFormed(QByteArrayView Token);
// Compares in time that depends only on the lengths, never on where the bytes first differ.
bool Equal(QByteArrayView A, QByteArrayView B);
// Compares two access codes in time that depends on neither: each is hashed first, and the hashes
// compared whole.
bool SameCode(const QString& A, const QString& B);

} // namespace WebToken
