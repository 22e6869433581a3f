#include "platform/logind_wake_monitor.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>

namespace qbr {
namespace {

// Counts the test's own marker signal, which travels behind the signals under test.
class MarkerSink : public QObject {
    Q_OBJECT
public:
    int count = 0;
public slots:
    void marker() { ++count; }
};

// logind's sleep signal comes from a second connection to the test's private session bus, which
// stands in for the system bus.
class LogindWakeMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run through run-in-session)";
        emitter_ = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-logind"));
        ASSERT_TRUE(emitter_.isConnected());
        QObject::connect(&monitor_, &WakeMonitor::woke, [this] { ++wakes_; });
        ASSERT_TRUE(QDBusConnection::sessionBus().connect(QString(), QStringLiteral("/qbr/test"),
                                                          QStringLiteral("org.qbr.Test"), QStringLiteral("Marker"),
                                                          &markers_, SLOT(marker())));
        roundTrip(QDBusConnection::sessionBus());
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
    // The bus hands on a connection's messages in the order sent, and the receiving connection
    // delivers them in that order, so once a marker sent last has arrived, every earlier signal
    // has reached the monitor (or been dropped by its match rule).
    void settle() {
        const int before = markers_.count;
        ASSERT_TRUE(emitter_.send(
            QDBusMessage::createSignal(QStringLiteral("/qbr/test"), QStringLiteral("org.qbr.Test"), QStringLiteral("Marker"))));
        ASSERT_TRUE(test::waitUntil([&] { return markers_.count > before; }));
        QCoreApplication::processEvents();
    }

    QDBusConnection emitter_{QString()};
    LogindWakeMonitor monitor_{QDBusConnection::sessionBus()};
    int wakes_ = 0;
    MarkerSink markers_;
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

#include "logind_wake_monitor_test.moc"
