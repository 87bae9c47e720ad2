#include "tethering/TetheringResend.h"

#include <QRandomGenerator>

TSendSequencer::TSendSequencer() : fSession(QRandomGenerator::system()->generate64() >> 1) {}

quint64 TSendSequencer::Number(const QString& Manager, const TSend& Send) {
    const auto it = fUnanswered.find(Manager);
    if (it != fUnanswered.end()) {
        std::map<quint64, TSend>& waiting = it.value();
        if (!waiting.empty() && waiting.begin()->second == Send) {
            const quint64 again = waiting.begin()->first;
            waiting.erase(waiting.begin());
            if (waiting.empty())
                fUnanswered.erase(it);
            return again;
        }
        fUnanswered.erase(it);
    }
    return fNext++;
}

void TSendSequencer::Unanswered(const QString& Manager, quint64 Sequence, TSend Send) {
    std::map<quint64, TSend>& waiting = fUnanswered[Manager];
    waiting.insert_or_assign(Sequence, std::move(Send));
    while (qsizetype(waiting.size()) > MaxUnanswered)
        waiting.erase(waiting.begin());
}

qsizetype TSendSequencer::UnansweredCount(const QString& Manager) const {
    const auto it = fUnanswered.constFind(Manager);
    return it == fUnanswered.cend() ? 0 : qsizetype(it->size());
}

bool TRepeatFilter::Repeat(const QString& Manager, quint64 Session, quint64 Sequence) {
    auto it = fLast.find(Manager);
    if (it == fLast.end()) {
        if (fLast.size() >= MaxManagers)
            fLast.erase(fLast.begin());
        fLast.insert(Manager, TLast{Session, Sequence});
        return false;
    }
    if (it->Session == Session && Sequence <= it->Sequence)
        return true;
    *it = TLast{Session, Sequence};
    return false;
}
