#include "platform/logind_wake_monitor.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

namespace qbr {
namespace {

// logind's sleep signal comes from a second connection to the test's private session bus, which
// stands in for the system bus.
class LogindWakeMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run through run-in-session)";
        emitter_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
        ASSERT_TRUE(emitter_.isConnected());
        QObject::connect(&monitor_, &WakeMonitor::woke, [this] { ++wakes_; });
    }
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind")); }

    void prepareForSleep(bool start, const char* path = "/org/freedesktop/login1",
                         const char* interface = "org.freedesktop.login1.Manager") {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(emitter_.send(signal));
    }
    // A blocking round trip on `bus`: the bus daemon has handled everything sent on it before
    // (the monitor's subscription, an emitted signal).
    static void roundTrip(QDBusConnection bus) {
        bus.call(QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                "GetId"));
    }
    void start() {
        monitor_.start();
        roundTrip(QDBusConnection::sessionBus());
    }
    // The bus hands on a connection's messages in the order sent, so once a marker signal sent
    // last has arrived, every earlier one has been delivered or dropped.
    void settle() {
        const int before = wakes_;
        prepareForSleep(false);
        ASSERT_TRUE(test::waitUntil([&] { return wakes_ > before; }));
        --wakes_;
        QCoreApplication::processEvents();
    }

    QDBusConnection emitter_{QString()};
    LogindWakeMonitor monitor_{QDBusConnection::sessionBus()};
    int wakes_ = 0;
};

TEST_F(LogindWakeMonitorTest, OnlyTheResumeAfterASleepIsAWake) {
    start();
    prepareForSleep(true);
    settle();
    EXPECT_EQ(wakes_, 0) << "PrepareForSleep(true) announces the suspend";
    prepareForSleep(false);
    settle();
    EXPECT_EQ(wakes_, 1);
}

TEST_F(LogindWakeMonitorTest, SignalsOfOtherObjectsOrInterfacesAreIgnored) {
    start();
    prepareForSleep(false, "/org/freedesktop/login1/session/self");
    prepareForSleep(false, "/org/freedesktop/login1", "org.freedesktop.login1.Session");
    settle();
    EXPECT_EQ(wakes_, 0);
}

TEST_F(LogindWakeMonitorTest, NothingIsReportedBeforeStartAndAStartTwiceReportsOnce) {
    prepareForSleep(false);
    roundTrip(emitter_);  // routed (to no one) before the monitor subscribes
    start();
    start();
    prepareForSleep(false);
    settle();
    EXPECT_EQ(wakes_, 1);
}

}  // namespace
}  // namespace qbr
