#pragma once

#include <QCborValue>
#include <QHash>
#include <QString>

#include <map>

// A resource whose connection was lost before its acknowledgement came back may or may not have been
// handled by the receiver, so a sender that sends it again could have it handled twice. Both ends
// number resources to tell a repeat from a new one: the sender numbers every resource it sends to a
// manager, within a session that lasts as long as the sending manager; the receiver remembers, per
// sending manager, the session and the highest number it has handed over.

// Sender side, on the network thread.
class TSendSequencer {
public:
    struct TSend {
        QString From;
        QString To;
        QString Hint;
        QCborValue Value;

        bool operator==(const TSend&) const = default;
    };

    // A random session, so that a sender that starts again is never taken for a repeat of its past.
    TSendSequencer();
    explicit TSendSequencer(quint64 Session) : fSession(Session) {}

    quint64 Session() const { return fSession; }
    // The number for a send to Manager. The oldest send to it whose outcome is unknown gives its number
    // back when this is the same resource again; any other resource means the sender moved on, and the
    // unknown outcomes are forgotten.
    quint64 Number(const QString& Manager, const TSend& Send);
    // The send numbered Sequence lost its connection or its time before an answer came.
    void Unanswered(const QString& Manager, quint64 Sequence, TSend Send);
    qsizetype UnansweredCount(const QString& Manager) const;
    // After an unpair nothing sent before it is sent again as a repeat.
    void Forget(const QString& Manager) { fUnanswered.remove(Manager); }

    // Unanswered sends kept per manager; past this the oldest go (and their repeats count as new).
    static constexpr qsizetype MaxUnanswered = 1024;

private:
    quint64 fSession;
    quint64 fNext = 1;
    QHash<QString, std::map<quint64, TSend>> fUnanswered;
};

// Receiver side, on the network thread.
class TRepeatFilter {
public:
    // True when the resource numbered Sequence in Session was handed over already; otherwise it is
    // remembered as handed over.
    bool Repeat(const QString& Manager, quint64 Session, quint64 Sequence);

    // Managers remembered at most: a peer can claim any number of identities.
    static constexpr qsizetype MaxManagers = 4096;

private:
    struct TLast {
        quint64 Session = 0;
        quint64 Sequence = 0;
    };
    QHash<QString, TLast> fLast;
};
