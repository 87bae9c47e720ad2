#pragma once

#include <QHash>
#include <QString>

// What the page server keeps so that strangers cannot fill the desktop's log.

// At most one log line per address group per interval; the refusals in between are counted and said
// with the next line that goes out. Keeps at most MaxGroups groups: the groups past them share one
// count, so that many addresses cannot grow the table nor the log.
class TWebLogThrottle {
public:
    static constexpr qint64 IntervalMs = 10'000;
    static constexpr int MaxGroups = 1024;

    // Whether a refusal of Group at NowMs is logged; when it is, Suppressed is how many of the group's
    // refusals since its last line were not.
    bool Take(const QString& Group, qint64 NowMs, int& Suppressed);

private:
    struct TEntry {
        qint64 LastMs = 0;
        int Suppressed = 0;
    };
    QHash<QString, TEntry> fEntries;
    qint64 fPurgedMs = -1'000'000;
};
