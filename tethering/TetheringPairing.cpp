#include "tethering/TetheringPairing.h"

#include "tethering/TetheringProtocol.h"

#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

namespace TetheringPairing {

QByteArray RandomNonce() {
    QByteArray nonce(TetheringProtocol::NonceSize, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()),
                                          TetheringProtocol::NonceSize / 4);
    return nonce;
}

QByteArray Mac(const QString& Password, bool ActiveSide, const QByteArray& ActiveNonce,
               const QByteArray& PassiveNonce, const QString& ActiveId, const QString& PassiveId) {
    QMessageAuthenticationCode mac(QCryptographicHash::Sha256, Password.toUtf8());
    mac.addData(ActiveSide ? QByteArrayLiteral("zelvane-pair-v1 active") : QByteArrayLiteral("zelvane-pair-v1 passive"));
    mac.addData(ActiveNonce);
    mac.addData(PassiveNonce);
    mac.addData(ActiveId.toUtf8());
    mac.addData(PassiveId.toUtf8());
    return mac.result();
}

bool ConstantTimeEqual(const QByteArray& A, const QByteArray& B) {
    if (A.size() != B.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        diff |= static_cast<unsigned char>(A[i] ^ B[i]);
    return diff == 0;
}

} // namespace TetheringPairing

bool TPairRateLimiter::Allowed(const QString& Address) const {
    const auto it = fEntries.constFind(Address);
    return it == fEntries.cend() || fClock.NowMs() >= it->UntilMs;
}

void TPairRateLimiter::Failed(const QString& Address) {
    TEntry& entry = fEntries[Address];
    entry.Failures = std::min(entry.Failures + 1, 30);
    const qint64 delay = std::min<qint64>(static_cast<qint64>(fBaseMs) << (entry.Failures - 1), fMaxMs);
    entry.UntilMs = fClock.NowMs() + delay;
}
