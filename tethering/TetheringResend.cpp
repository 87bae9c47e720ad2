/*
 * Gives repeated sends their old number and uses those numbers to keep a resource from being
 * handed over twice. On the sending side, Unanswered stores a digest under the number, and Number
 * returns that number when the same content comes again. On the receiving side, each rvNew from
 * Check opens an in-flight entry that stays until Finished closes it, remembers the number if
 * delivered, and returns the repeats that waited. The filter's public methods lock fMutex, and
 * Trim relies on its caller holding it.
 */
#include "tethering/TetheringResend.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <algorithm>

// The shift clears the top bit, so the session also fits a signed 64-bit integer.
TSendSequencer::TSendSequencer() : fSession(QRandomGenerator::system()->generate64() >> 1) {}

QByteArray TSendSequencer::Digest(const TSend& Send) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    auto add = [&hash](const QByteArray& Field) {
        // Hashing each length before its field keeps boundaries apart: "ab","c" and "a","bc" give
        // different digests. Host byte order is fine, since digests are compared only within this
        // process.
        const qint64 size = Field.size();
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&size), sizeof size));
        hash.addData(Field);
    };
    add(Send.From.toUtf8());
    add(Send.To.toUtf8());
    add(Send.Hint.toUtf8());
    // Keeps a text and a byte string with the same bytes from matching.
    add(Send.Value.isString() ? QByteArrayLiteral("str") : QByteArrayLiteral("bin"));
    add(Send.Value.isString() ? Send.Value.toString().toUtf8() : Send.Value.toByteArray());
    return hash.result();
}

void TSendSequencer::DropExpired() {
    for (auto it = fUnanswered.begin(); it != fUnanswered.end();) {
        std::erase_if(it.value(), [](const auto& Entry) { return Entry.second.Keep.hasExpired(); });
        it = it->empty() ? fUnanswered.erase(it) : std::next(it);
    }
}

quint64 TSendSequencer::Number(const QString& Manager, const TSend& Send) {
    const auto it = fUnanswered.find(Manager);
    if (it != fUnanswered.end()) {
        std::map<quint64, TUnanswered>& waiting = it.value();
        std::erase_if(waiting, [](const auto& Entry) { return Entry.second.Keep.hasExpired(); });
        // Only the lowest waiting number is compared, so repeats must come in their first order.
        // With 5 and 6 waiting, sending 5's content again returns 5 and then 6's returns 6;
        // starting with 6's content drops both and takes a fresh number.
        if (!waiting.empty() && waiting.begin()->second.Digest == Digest(Send)) {
            const quint64 again = waiting.begin()->first;
            // Taken out while it is tried again; Unanswered has to record it anew if this try is
            // lost too.
            waiting.erase(waiting.begin());
            if (waiting.empty())
                fUnanswered.erase(it);
            return again;
        }
        fUnanswered.erase(it);
    }
    // One counter serves all managers, so a single manager can see gaps.
    return fNext++;
}

void TSendSequencer::Unanswered(const QString& Manager, quint64 Sequence, const TSend& Send, int KeepMs) {
    DropExpired();
    std::map<quint64, TUnanswered>& waiting = fUnanswered[Manager];
    waiting.insert_or_assign(Sequence, TUnanswered{Digest(Send), QDeadlineTimer(KeepMs)});
    while (qsizetype(waiting.size()) > MaxUnanswered)
        waiting.erase(waiting.begin());
}

qsizetype TSendSequencer::UnansweredCount(const QString& Manager) const {
    const auto it = fUnanswered.constFind(Manager);
    if (it == fUnanswered.cend())
        return 0;
    // Expired entries may still be stored, as this const method can't remove them, so they are
    // left out of the count.
    return std::count_if(it->cbegin(), it->cend(), [](const auto& Entry) { return !Entry.second.Keep.hasExpired(); });
}

void TRepeatFilter::SetMemoryBudget(qint64 Bytes) {
    std::lock_guard lock(fMutex);
    fBudget = std::max<qint64>(Bytes, 0);
    Trim(QString());
}

qint64 TRepeatFilter::MemoryBytes() const {
    std::lock_guard lock(fMutex);
    return fBytes;
}

qsizetype TRepeatFilter::ManagerCount() const {
    std::lock_guard lock(fMutex);
    return fSenders.size();
}

void TRepeatFilter::Forget(const QString& Sender) {
    std::lock_guard lock(fMutex);
    const auto it = fSenders.find(Sender);
    if (it == fSenders.end())
        return;
    // The cost depends on the key and the count of numbers, so it is subtracted before the entry
    // goes. A 64-character sender with 10 numbers gives back 128 + 128 + 480 = 736 bytes.
    fBytes -= Cost(it.key(), it.value());
    fSenders.erase(it);
}

void TRepeatFilter::Trim(const QString& Keep) {
    const auto busy = [this](const QString& Sender) {
        // Keys sort by sender first, so the entry at or after {Sender, 0, 0} belongs to this
        // sender if it has any in flight.
        const auto first = fInFlight.lower_bound(TKey{Sender, 0, 0});
        return first != fInFlight.end() && std::get<0>(first->first) == Sender;
    };
    while (fBytes > fBudget || fSenders.size() > MaxManagers) {
        auto oldest = fSenders.end();
        for (auto it = fSenders.begin(); it != fSenders.end(); ++it) {
            if (it.key() != Keep && (oldest == fSenders.end() || it->LastUse < oldest->LastUse) && !busy(it.key()))
                oldest = it;
        }
        // Only kept or busy senders remain, so the totals may stay above the limits for now.
        if (oldest == fSenders.end())
            return;
        fBytes -= Cost(oldest.key(), oldest.value());
        fSenders.erase(oldest);
    }
}

TRepeatFilter::TVerdict TRepeatFilter::Check(const TNumber& Number, const TWaiter& Waiter) {
    std::lock_guard lock(fMutex);
    const auto inFlight = fInFlight.find(TKey{Number.Sender, Number.Session, Number.Sequence});
    if (inFlight != fInFlight.end()) {
        inFlight->second.push_back(Waiter);
        return rvPending;
    }
    auto sender = fSenders.find(Number.Sender);
    if (sender == fSenders.end()) {
        sender = fSenders.insert(Number.Sender, TSender{Number.Session, {}, 0});
        fBytes += Cost(Number.Sender, *sender);
    }
    sender->LastUse = ++fUse;
    if (sender->Session != Number.Session) {
        // The old session's numbers mean nothing in the new one; their bytes are given back while
        // the set can still be counted.
        fBytes -= NumberCost * qint64(sender->Handled.size());
        sender->Session = Number.Session;
        sender->Handled.clear();
    }
    // Read before Trim, because erasing from a QHash can invalidate the iterator.
    const bool handled = sender->Handled.contains(Number.Sequence);
    Trim(Number.Sender);
    if (handled)
        return rvHandled;
    // The first copy's Waiter is not stored, so Finished returns only the later repeats and the
    // caller answers the first itself.
    fInFlight.emplace(TKey{Number.Sender, Number.Session, Number.Sequence}, std::vector<TWaiter>{});
    return rvNew;
}

std::vector<TRepeatFilter::TWaiter> TRepeatFilter::Finished(const TNumber& Number, bool Delivered) {
    std::lock_guard lock(fMutex);
    std::vector<TWaiter> waiting;
    // The entry is removed even when delivery failed, so a resend is then judged new and gets
    // another try.
    if (auto node = fInFlight.extract(TKey{Number.Sender, Number.Session, Number.Sequence}))
        waiting = std::move(node.mapped());
    const auto sender = fSenders.find(Number.Sender);
    // The sender may have been forgotten or have begun another session meanwhile; the number is
    // then not recorded.
    if (Delivered && sender != fSenders.end() && sender->Session == Number.Session) {
        if (sender->Handled.insert(Number.Sequence).second)
            fBytes += NumberCost;
        // The smallest numbers go first. If 5000 to 9095 fill the set, a late 3 is inserted and at
        // once removed, leaving fBytes unchanged.
        while (sender->Handled.size() > MaxNumbers) {
            sender->Handled.erase(sender->Handled.begin());
            fBytes -= NumberCost;
        }
        Trim(Number.Sender);
    }
    return waiting;
}
