#pragma once

#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"

#include <QTest>

#include <chrono>
#include <future>

// Runs a blocking call of a companion off the UI thread, keeping the desktop's event loop turning
// meanwhile so that it can handle what the call sends (its handlers run on this thread, and the
// companion waits for their acknowledgements).
template <typename F>
auto OffUiThread(F Work, std::chrono::seconds Patience = std::chrono::seconds(30)) {
    auto result = std::async(std::launch::async, std::move(Work));
    const auto deadline = std::chrono::steady_clock::now() + Patience;
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        QTest::qWait(2);
    return result.get();
}

// A companion's manager and profile on loopback, found by address rather than discovery. Their events
// run on the manager's own event thread, so the test thread stays free to be the desktop's UI thread.
inline void SetUpLoopbackCompanion(TTetheringManager& Manager, TTetheringAppProfile& Profile) {
    Manager.SetListenAddress(QHostAddress::LocalHost);
    Manager.SetDiscoveryPort(0);
    Manager.SetDiscoverable(false);
    Manager.SetSynchronizeEvents(false);
    Profile.SetManager(&Manager);
    Profile.SetText(QStringLiteral("Companion"));
    Profile.SetGroup(QStringLiteral("Zelvane"));
    Profile.SetSynchronizeEvents(false);
}
