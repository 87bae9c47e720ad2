#pragma once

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
