/*
 * Follows a power source monitor while the D-Bus service it watches is present, changes,
 * disappears and returns. startMock() and stopMock() run that service as a child process,
 * setOnBattery() changes its property over the bus, and the monitor's signal appends each report
 * to seen_. Tests compare the whole history, so a repeated report fails as surely as a missing
 * one.
 */
#include "platform/upower_monitor.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>

#include <vector>

namespace qbr {
namespace {

// python-dbusmock's UPower on the test's private session bus, which stands in for the system bus:
// the monitor reads OnBattery from it and follows it as the test switches between battery and
// mains power.
class UPowerMonitorTest : public testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run through run-in-session)";
        if (QProcess::execute("/usr/bin/python3", {"-c", "import dbusmock"}) != 0) {
            GTEST_SKIP() << "python3-dbusmock is not installed (scripts/bootstrap installs it)";
        }
        startMock(false);
        // Connected before a test calls start(), so the very first report is recorded too.
        QObject::connect(&monitor_, &PowerSourceMonitor::onBatteryChanged,
                         [this](bool onBattery) { seen_.push_back(onBattery); });
    }
    void TearDown() override { stopMock(); }

    void startMock(bool onBattery) {
        mock_.start("/usr/bin/python3", {"-m", "dbusmock", "--session", "--template", "upower", "--parameters",
                                         onBattery ? R"({"OnBattery": true})" : R"({"OnBattery": false})"});
        ASSERT_TRUE(mock_.waitForStarted(10000));
        // A started process has not yet claimed its bus name. Without this wait, a Set call or the
        // monitor's first read could find no UPower.
        ASSERT_TRUE(test::waitUntil([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.UPower").value();
        })) << mock_.readAllStandardError().toStdString();
    }
    void stopMock() {
        // TearDown() also gets here after a skipped SetUp(), when the mock was never started.
        if (mock_.state() == QProcess::NotRunning) return;
        mock_.terminate();
        // Waits for the exit, so that startMock() can use the same QProcess again.
        mock_.waitForFinished(10000);
    }
    // What a laptop's UPower does when the power cord comes out or goes in.
    void setOnBattery(bool onBattery) {
        QDBusMessage set = QDBusMessage::createMethodCall("org.freedesktop.UPower", "/org/freedesktop/UPower",
                                                          "org.freedesktop.DBus.Properties", "Set");
        // Properties.Set takes a variant as its third argument; a bare bool would give the call a
        // different signature.
        set << QStringLiteral("org.freedesktop.UPower") << QStringLiteral("OnBattery")
            << QVariant::fromValue(QDBusVariant(onBattery));
        const QDBusMessage reply = QDBusConnection::sessionBus().call(set);
        ASSERT_NE(reply.type(), QDBusMessage::ErrorMessage) << reply.errorMessage().toStdString();
    }
    bool sawExactly(const std::vector<bool>& expected) {
        return test::waitUntil([&] { return seen_ == expected; }, 10);
    }

    QProcess mock_;
    UPowerMonitor monitor_{QDBusConnection::sessionBus()};
    std::vector<bool> seen_;
};

TEST_F(UPowerMonitorTest, ReadsThePowerSourceAndFollowsBatteryAndMains) {
    monitor_.start();
    ASSERT_TRUE(sawExactly({false})) << "the first report is the current source";
    setOnBattery(true);
    ASSERT_TRUE(sawExactly({false, true}));
    setOnBattery(true);  // no change, no report
    setOnBattery(false);
    // The repeated true must leave no trace: a second report would make this {false, true, true,
    // false}.
    ASSERT_TRUE(sawExactly({false, true, false}));
}

TEST_F(UPowerMonitorTest, AUPowerThatGoesCountsAsMainsAndOneThatComesIsRead) {
    // Set before start(), so the first report has to be read from the service and cannot be an
    // assumed mains value.
    setOnBattery(true);
    monitor_.start();
    ASSERT_TRUE(sawExactly({true}));
    stopMock();
    ASSERT_TRUE(sawExactly({true, false})) << "without UPower nothing says battery";
    startMock(true);
    ASSERT_TRUE(sawExactly({true, false, true}));
}

}  // namespace
}  // namespace qbr
