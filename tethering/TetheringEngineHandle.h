#pragma once

#include "tethering/TetheringCompletion.h"

#include <QObject>

#include <functional>
#include <mutex>

class TTetheringEngine;

// How a manager and its profiles reach the network thread: calls posted to its engine, waited for or
// called back. Holds no engine of its own; the manager sets and clears it as it starts and stops.
class TTetheringEngineHandle {
public:
    using TWork = std::function<void(TTetheringEngine&)>;
    using TOperation = std::function<void(TTetheringEngine&, TCompletionPtr)>;

    // Context is the engine as a QObject, living on the network thread.
    void Attach(TTetheringEngine* Engine, QObject* Context);
    void Detach();

    bool Post(TWork Work);
    // Runs Operation on the network thread with a fresh completion and waits for it (never on the
    // network thread itself: that would wait for itself, and throws ETetheringException instead).
    TOpResult Run(const TOperation& Operation, int TimeoutMs);
    // Runs Operation on the network thread; Then gets the result there, or here at once if not running.
    void Start(const TOperation& Operation, std::function<void(const TOpResult&)> Then);

private:
    std::mutex fMutex;
    TTetheringEngine* fEngine = nullptr;
    QObject* fContext = nullptr;
};
