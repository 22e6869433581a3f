/*
 * Raises two real signals at its own process and checks that the watcher reports both, in order
 * and only from the event loop, then leaves SIGTERM with its default action once destroyed.
 */
#include "termination_signals.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <csignal>
#include <vector>

namespace qbr {
namespace {

TEST(TerminationSignals, DeliversEachSignalOnTheMainThread) {
    std::vector<int> received;
    {
        TerminationSignals watcher;
        // Without installed handlers, the first raise() below would end the test process.
        ASSERT_TRUE(watcher.isInstalled());
        QObject::connect(&watcher, &TerminationSignals::received, [&](int n) { received.push_back(n); });
        ASSERT_EQ(::raise(SIGTERM), 0);
        ASSERT_EQ(::raise(SIGHUP), 0);
        EXPECT_TRUE(received.empty()) << "nothing runs inside the handler";
        QElapsedTimer timer;
        timer.start();
        while (received.size() < 2 && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGHUP}));

    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL) << "the default handling is back";
}

}  // namespace
}  // namespace qbr
