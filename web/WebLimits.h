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

// Wrong access codes per address: after MaxWrong within WindowMs every attempt from that address is
// refused until the window that began with its first wrong code has passed. Keeps at most MaxAddresses,
// forgetting the oldest window first.
class TWebAttemptLimiter {
public:
    static constexpr int MaxWrong = 5;
    static constexpr qint64 WindowMs = 60'000;
    static constexpr int MaxAddresses = 1024;

    bool Blocked(const QString& Address, qint64 NowMs) const;
    void Wrong(const QString& Address, qint64 NowMs);
    // Takes back one Wrong of the address's current window: a page's guess is counted as soon as the
    // desktop's proof lets it test it, and taken back when its confirmation shows the code was right.
    void Right(const QString& Address, qint64 NowMs);

private:
    struct TWindow {
        qint64 StartMs = 0;
        int Wrong = 0;
    };
    QHash<QString, TWindow> fWindows;
};

// The last seq applied for each page id, for as many page ids as Capacity; the one used least
// recently is forgotten first (a page it belonged to starts again as a page the desktop does not know).
class TWebPageSequences {
public:
    explicit TWebPageSequences(int Capacity) : fCapacity(Capacity) {}

    std::optional<std::uint32_t> Last(const QByteArray& PageId);
    void Applied(const QByteArray& PageId, std::uint32_t Seq);
    int Size() const { return int(fOrder.size()); }

private:
    using TOrder = std::list<std::pair<QByteArray, std::uint32_t>>;
    int fCapacity;
    TOrder fOrder; // most recent first
    QHash<QByteArray, TOrder::iterator> fIndex;
};
