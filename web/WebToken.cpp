/*
 * Makes the token and compares secrets without stopping at the first difference. SameCode hashes
 * both codes and leaves the comparison to Equal.
 */
#include "web/WebToken.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>
#include <cstdint>

namespace WebToken {

QByteArray New() {
    // Rounded up to whole words: 18 bytes need 5 words, and the last 2 of their 20 bytes are left
    // out.
    std::array<std::uint32_t, (RandomBytes + 3) / 4> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()), RandomBytes);
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

bool IsWellFormed(QByteArrayView Token) {
    if (Token.size() != Characters)
        return false;
    for (const char c : Token) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok)
            return false;
    }
    return true;
}

bool Equal(QByteArrayView A, QByteArrayView B) {
    if (A.size() != B.size())
        return false;
    // Gathers the differing bits of each pair of bytes, and stays 0 only when all pairs match.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        difference |= static_cast<unsigned char>(A[i] ^ B[i]);
    return difference == 0;
}

bool SameCode(const QString& A, const QString& B) {
    // Both hashes are 32 bytes, so Equal's early return for different lengths is not taken,
    // however long the codes are.
    const QByteArray a = QCryptographicHash::hash(A.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray b = QCryptographicHash::hash(B.toUtf8(), QCryptographicHash::Sha256);
    return Equal(a, b);
}

} // namespace WebToken
