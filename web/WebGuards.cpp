#include "web/WebGuards.h"

bool TWebLogThrottle::Take(const QString& Group, qint64 NowMs, int& Suppressed) {
    if (fEntries.size() >= MaxGroups && NowMs - fPurgedMs >= 1'000) {
        // Entries whose interval has passed with nothing held back say nothing more: they go (looked
        // for at most once a second, so that a flood does not walk the table at every refusal).
        fPurgedMs = NowMs;
        for (auto it = fEntries.begin(); it != fEntries.end();) {
            if (NowMs - it->LastMs >= IntervalMs && it->Suppressed == 0)
                it = fEntries.erase(it);
            else
                ++it;
        }
    }
    // Past MaxGroups every new group is counted as one, under the empty key.
    const QString key = fEntries.contains(Group) || fEntries.size() < MaxGroups ? Group : QString();
    auto it = fEntries.find(key);
    if (it == fEntries.end()) {
        fEntries.insert(key, TEntry{NowMs, 0});
        Suppressed = 0;
        return true;
    }
    if (NowMs - it->LastMs < IntervalMs) {
        ++it->Suppressed;
        return false;
    }
    Suppressed = it->Suppressed;
    *it = TEntry{NowMs, 0};
    return true;
}
