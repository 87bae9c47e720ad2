#pragma once

#include "tethering/TetheringPairing.h"

#include <QByteArray>
#include <QCborValue>
#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QString>

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

// A resource whose connection was lost before its acknowledgement came back may or may not have been
// handled by the receiver, so a sender that sends it again could have it handled twice. Both ends
// number resources to tell a repeat from a new one: the sender numbers every resource it sends, within
// a session that lasts as long as the sending manager; the receiver remembers, per sending manager,
// the numbers of that session it has handed over lately and the ones it is handing over now. A
// receiver keeps them per proven sender (TRepeatFilter::TNumber), so that one peer cannot mark another's
// numbers as handed over.

// Sender side, used on the network thread only.
class TSendSequencer {
public:
    struct TSend {
        QString From;
        QString To;
        QString Hint;
        QCborValue Value; // text or bytes
    };

    // A random session, so that a sender that starts again is never taken for a repeat of its past.
    TSendSequencer();
    explicit TSendSequencer(quint64 Session) : fSession(Session) {}

    quint64 Session() const { return fSession; }
    // What the sender proves to each receiver, so that its numbers count as its own.
    const TetheringPairing::TSenderKey& Key() const { return fKey; }
    // The number for a send to Manager. The oldest send to it whose outcome is unknown gives its number
    // back when this is the same resource again; any other resource means the sender moved on, and
    // the unknown outcomes are forgotten.
    quint64 Number(const QString& Manager, const TSend& Send);
    // The send numbered Sequence lost its connection or its time before an answer came. Sent again
    // within KeepMs, it is a repeat; later it is a new one.
    void Unanswered(const QString& Manager, quint64 Sequence, const TSend& Send, int KeepMs);
    qsizetype UnansweredCount(const QString& Manager) const;
    // After an unpair nothing sent before it is sent again as a repeat.
    void Forget(const QString& Manager) { fUnanswered.remove(Manager); }

    // Unanswered sends kept per manager; past this the oldest go (and their repeats count as new).
    static constexpr qsizetype MaxUnanswered = 1024;

private:
    struct TUnanswered {
        QByteArray Digest; // of the send, not its value: a lost 16 MiB stream keeps 32 bytes
        QDeadlineTimer Keep;
    };
    static QByteArray Digest(const TSend& Send);
    void DropExpired();

    quint64 fSession;
    TetheringPairing::TSenderKey fKey;
    quint64 fNext = 1;
    QHash<QString, std::map<quint64, TUnanswered>> fUnanswered;
};

// Receiver side; any thread.
class TRepeatFilter {
public:
    struct TNumber {
        // Whose numbers: the key a sender proved on its connection, or that connection alone. Never
        // a manager identifier, which any peer can claim.
        QString Sender;
        quint64 Session = 0;
        quint64 Sequence = 0;
    };
    // Where a repeat's acknowledgement goes: the connection and request it came with.
    struct TWaiter {
        quint64 Serial = 0;
        quint64 Request = 0;
    };
    enum TVerdict {
        rvNew,     // hand it over, then report the outcome with Finished
        rvHandled, // handed over already: acknowledge it
        rvPending, // its first copy is being handed over: Waiter is answered with that outcome
    };

    TVerdict Check(const TNumber& Number, const TWaiter& Waiter);
    // The outcome of a resource that Check found new; returns the repeats that waited for it.
    std::vector<TWaiter> Finished(const TNumber& Number, bool Delivered);

    // Numbers remembered per sender: the latest ones. Resends are of recent sends, and an older number
    // counts as new, so that made-up large numbers can hide nothing but themselves.
    static constexpr std::size_t MaxNumbers = 4096;
    // Senders remembered at most: a peer can make up any number of keys; the least recently
    // heard from is forgotten first.
    static constexpr qsizetype MaxManagers = 4096;

    // Bytes all that is remembered may take, counted as below; past it the managers heard from least
    // recently are forgotten first (never the one being checked).
    void SetMemoryBudget(qint64 Bytes);
    qint64 MemoryBytes() const;
    qsizetype ManagerCount() const;
    // Forgets a sender whose numbers can never come again (one that was its connection alone, once
    // that connection has ended), so that throw-away senders take no room from lasting ones.
    void Forget(const QString& Sender);
    // What one remembered manager costs, and each number remembered for it: its identifier's
    // characters, the entry around them, and a node of the set of numbers.
    static constexpr qint64 ManagerCost = 128;
    static constexpr qint64 NumberCost = 48;

private:
    struct TSender {
        quint64 Session = 0;
        std::set<quint64> Handled;
        quint64 LastUse = 0;
    };
    static qint64 Cost(const QString& Manager, const TSender& Sender) {
        return ManagerCost + 2 * Manager.size() + NumberCost * qint64(Sender.Handled.size());
    }
    // Forgets the least recently used managers but Keep until the memory is within the budget. A sender
    // with a resource being handed over is kept: forgetting it would let that resource's resend in.
    void Trim(const QString& Keep);
    using TKey = std::tuple<QString, quint64, quint64>;

    mutable std::mutex fMutex;
    QHash<QString, TSender> fSenders;
    qint64 fBytes = 0;
    qint64 fBudget = 4 * 1024 * 1024;
    std::map<TKey, std::vector<TWaiter>> fInFlight; // with the repeats that wait for each
    quint64 fUse = 0;
};
