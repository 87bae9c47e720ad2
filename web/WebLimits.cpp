#include "web/WebLimits.h"

#include <algorithm>

TWebRateLimiter::TWebRateLimiter(int Burst, int PerSecond, qint64 NowMs)
    : fTokens(Burst), fBurst(Burst), fPerSecond(PerSecond), fLastMs(NowMs) {}

bool TWebRateLimiter::Take(qint64 NowMs) {
    if (NowMs > fLastMs) {
        fTokens = std::min<double>(fBurst, fTokens + double(NowMs - fLastMs) * fPerSecond / 1000.0);
        fLastMs = NowMs;
    }
    if (fTokens < 1.0)
        return false;
    fTokens -= 1.0;
    return true;
}

bool TWebAttemptLimiter::Blocked(const QString& Address, qint64 NowMs) const {
    const auto it = fWindows.constFind(Address);
    return it != fWindows.cend() && NowMs - it->StartMs < WindowMs && it->Wrong >= MaxWrong;
}

void TWebAttemptLimiter::Wrong(const QString& Address, qint64 NowMs) {
    auto it = fWindows.find(Address);
    if (it == fWindows.end() || NowMs - it->StartMs >= WindowMs) {
        if (it == fWindows.end() && fWindows.size() >= MaxAddresses) {
            // Windows that have passed go first; failing those, the oldest.
            for (auto old = fWindows.begin(); old != fWindows.end();) {
                if (NowMs - old->StartMs >= WindowMs)
                    old = fWindows.erase(old);
                else
                    ++old;
            }
            if (fWindows.size() >= MaxAddresses) {
                const auto oldest = std::min_element(fWindows.begin(), fWindows.end(),
                                                     [](const TWindow& A, const TWindow& B) { return A.StartMs < B.StartMs; });
                fWindows.erase(oldest);
            }
        }
        fWindows.insert(Address, TWindow{NowMs, 1});
        return;
    }
    ++it->Wrong;
}

void TWebAttemptLimiter::Right(const QString& Address, qint64 NowMs) {
    const auto it = fWindows.find(Address);
    if (it != fWindows.end() && NowMs - it->StartMs < WindowMs && it->Wrong > 0)
        --it->Wrong;
}

std::optional<std::uint32_t> TWebPageSequences::Last(const QByteArray& PageId) {
    const auto it = fIndex.constFind(PageId);
    if (it == fIndex.cend())
        return std::nullopt;
    fOrder.splice(fOrder.begin(), fOrder, *it);
    return (*it)->second;
}

void TWebPageSequences::Applied(const QByteArray& PageId, std::uint32_t Seq) {
    const auto it = fIndex.constFind(PageId);
    if (it != fIndex.cend()) {
        (*it)->second = Seq;
        fOrder.splice(fOrder.begin(), fOrder, *it);
        return;
    }
    fOrder.emplace_front(PageId, Seq);
    fIndex.insert(PageId, fOrder.begin());
    while (int(fOrder.size()) > fCapacity) {
        fIndex.remove(fOrder.back().first);
        fOrder.pop_back();
    }
}
