#pragma once

#include "app/formMain.h"
#include "tethering/TetheringAppProfile.h"
#include "tethering/TetheringManager.h"

#include <QTest>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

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

// Makes the desktop's window as the program does, listening on loopback with a private discovery port
// (tests run side by side and never touch a real network), shows it and waits until it listens.
// Prepare runs on the form before its create event. False when the window never showed or never
// listened.
[[nodiscard]] inline bool OpenLoopbackDesktop(std::unique_ptr<TfrmMain>& Form,
                                              const std::function<void(TfrmMain&)>& Prepare = {}) {
    Form = std::make_unique<TfrmMain>();
    frmMain = Form.get();
    Form->TetheringManager->SetListenAddress(QHostAddress::LocalHost);
    Form->TetheringManager->SetDiscoveryPort(0);
    if (Prepare)
        Prepare(*Form);
    Form->Create();
    Form->show();
    return QTest::qWaitForWindowExposed(Form.get()) && Form->TetheringManager->WaitForListening();
}

inline void CloseDesktop(std::unique_ptr<TfrmMain>& Form) {
    Form.reset();
    frmMain = nullptr;
}
