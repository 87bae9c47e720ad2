#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <cstdint>
#include <list>
#include <optional>

// The bookkeeping that keeps one page, or one address, from costing the desktop more than its share.
// Each takes the time as an argument, so that tests move it themselves.

// A token bucket: Burst messages at once, then PerSecond a second.
class TWebRateLimiter {
public:
    TWebRateLimiter(int Burst, int PerSecond, qint64 NowMs);
    // False when the message is one too many; the bucket is not charged for it.
    bool Take(qint64 NowMs);

private:
    double fTokens;
    int fBurst;
    int fPerSecond;
    qint64 fLastMs;
};

// The last seq applied for each page id, so that an Action sent again after a reconnection is never
// applied twice. A page id is kept ForgetMs after it was last used. New page ids are few: each address
// group may start NewPerGroupPerMinute a minute, and when Capacity ids are kept, the one used least
// recently gives way only if it has not been used for MinKeepMs; otherwise the new one must wait.
// So churning page ids cannot push out the seq of a page that was here a moment ago.
class TWebPageSequences {
public:
    static constexpr qint64 ForgetMs = 60 * 60'000;
    static constexpr qint64 MinKeepMs = 60'000;
    static constexpr int NewPerGroupPerMinute = 64;
    // Address groups whose minute is counted at once; past them a new page id waits too.
    static constexpr int MaxGroups = 4096;

    explicit TWebPageSequences(int Capacity) : fCapacity(Capacity) {}

    // Whether page PageId, from address group Group, may go on: a page id already kept may, a new one
    // when its group and the table have room for it (it is kept from now on).
    bool Start(const QByteArray& PageId, const QString& Group, qint64 NowMs);
    // The last seq applied of PageId, if any; looking counts as using it.
    std::optional<std::uint32_t> Last(const QByteArray& PageId, qint64 NowMs);
    void Applied(const QByteArray& PageId, std::uint32_t Seq, qint64 NowMs);
    int Size() const { return int(fOrder.size()); }

private:
    struct TEntry {
        QByteArray PageId;
        std::optional<std::uint32_t> Seq;
        qint64 UsedMs = 0;
    };
    using TOrder = std::list<TEntry>;
    struct TMinute {
        qint64 StartMs = 0;
        int Started = 0;
    };
    void Use(TOrder::iterator Entry, qint64 NowMs);
    void Forget(qint64 NowMs);

    int fCapacity;
    TOrder fOrder; // most recently used first
    QHash<QByteArray, TOrder::iterator> fIndex;
    QHash<QString, TMinute> fMinutes;
};
