/*
 * Decides, from the time its callers pass in, whether a message may be taken and whether a page id
 * may be kept. The token bucket stands alone. The page table is a list in order of use plus a hash
 * of iterators into it, so an entry must enter and leave both together. Start admits an id after
 * dropping the expired ones; Last and Applied refresh it, which leaves the least recently used at
 * the back, where removals are made.
 */
#include "web/WebLimits.h"

#include <algorithm>

TWebRateLimiter::TWebRateLimiter(int Burst, int PerSecond, qint64 NowMs)
    : fTokens(Burst), fBurst(Burst), fPerSecond(PerSecond), fLastMs(NowMs) {}

bool TWebRateLimiter::Take(qint64 NowMs) {
    if (NowMs > fLastMs) {
        // Fractions are kept: with PerSecond 2, an empty bucket holds 0.5 after 250 ms, which
        // still refuses, and 1.0 after 500 ms, which lets one message through.
        fTokens = std::min<double>(fBurst, fTokens + double(NowMs - fLastMs) * fPerSecond / 1000.0);
        fLastMs = NowMs;
    }
    if (fTokens < 1.0)
        return false;
    fTokens -= 1.0;
    return true;
}

void TWebPageSequences::Use(TOrder::iterator Entry, qint64 NowMs) {
    Entry->UsedMs = NowMs;
    // Splicing relinks the node without copying it, so the iterators held in fIndex stay valid.
    fOrder.splice(fOrder.begin(), fOrder, Entry);
}

void TWebPageSequences::Forget(qint64 NowMs) {
    while (!fOrder.empty() && NowMs - fOrder.back().UsedMs >= ForgetMs) {
        fIndex.remove(fOrder.back().PageId);
        fOrder.pop_back();
    }
}

bool TWebPageSequences::Start(const QByteArray& PageId, const QString& Group, qint64 NowMs) {
    Forget(NowMs);
    if (const auto it = fIndex.constFind(PageId); it != fIndex.cend()) {
        Use(*it, NowMs);
        return true;
    }
    if (fMinutes.size() >= MaxGroups) {
        for (auto it = fMinutes.begin(); it != fMinutes.end();)
            it = NowMs - it->StartMs >= 60'000 ? fMinutes.erase(it) : std::next(it);
    }
    auto minute = fMinutes.find(Group);
    if (minute == fMinutes.end()) {
        if (fMinutes.size() >= MaxGroups)
            return false;
        minute = fMinutes.insert(Group, TMinute{NowMs, 0});
    } else if (NowMs - minute->StartMs >= 60'000) {
        *minute = TMinute{NowMs, 0};
    }
    if (minute->Started >= NewPerGroupPerMinute)
        return false;
    if (int(fOrder.size()) >= fCapacity) {
        // The empty check comes first: with a Capacity of 0 there is no back() to look at.
        if (fOrder.empty() || NowMs - fOrder.back().UsedMs < MinKeepMs)
            return false;
        fIndex.remove(fOrder.back().PageId);
        fOrder.pop_back();
    }
    // Counted only once there is room, so a refused id uses up none of its group's starts.
    ++minute->Started;
    fOrder.push_front(TEntry{PageId, std::nullopt, NowMs});
    fIndex.insert(PageId, fOrder.begin());
    return true;
}

std::optional<std::uint32_t> TWebPageSequences::Last(const QByteArray& PageId, qint64 NowMs) {
    const auto it = fIndex.constFind(PageId);
    if (it == fIndex.cend())
        return std::nullopt;
    Use(*it, NowMs);
    return (*it)->Seq;
}

void TWebPageSequences::Applied(const QByteArray& PageId, std::uint32_t Seq, qint64 NowMs) {
    const auto it = fIndex.constFind(PageId);
    if (it != fIndex.cend()) {
        (*it)->Seq = Seq;
        Use(*it, NowMs);
        return;
    }
    // A page that was not started here (a caller that does not ask Start): kept all the same, the
    // least recently used giving way past Capacity.
    fOrder.push_front(TEntry{PageId, Seq, NowMs});
    fIndex.insert(PageId, fOrder.begin());
    while (int(fOrder.size()) > fCapacity) {
        fIndex.remove(fOrder.back().PageId);
        fOrder.pop_back();
    }
}
