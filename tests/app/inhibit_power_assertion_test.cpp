/*
 * Checks InhibitPowerAssertion against fake portal and logind objects that answer over a session
 * bus. A FakeServices thread exports the wanted fakes, whose slots record calls in a shared Seen,
 * while the tests drive hold() and release() from their own thread and compare the record, the log
 * or isHeld(). They cover the portal being preferred, logind as the fallback, and a failed hold
 * that succeeds once a service appears. Seen's mutex must not be held across hold() or release(),
 * since the answering slot takes it too.
 */
#include "platform/inhibit_power_assertion.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QSemaphore>
#include <QThread>
#include <QVariantMap>

#include <algorithm>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace qbr {
namespace {

// What the fake services saw, written on their thread and read by the test.
struct Seen {
    std::mutex lock;
    int portalInhibits = 0;
    uint portalFlags = 0;
    QString portalReason;
    int portalCloses = 0;
    int logindInhibits = 0;
    QStringList logindArgs;
    int lockReadEnd = -1;  // logind's lock is the write end of this pipe
};

// Stands for the request object the portal returns. Close() is exported under the interface name
// in Q_CLASSINFO, so that name has to match the one the caller uses.
class FakeRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    explicit FakeRequest(Seen& seen) : seen_(seen) {}
public slots:
    void Close() {
        std::lock_guard<std::mutex> guard(seen_.lock);
        ++seen_.portalCloses;
    }
private:
    Seen& seen_;
};

class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")
public:
    // The request is exported at the same fixed path that Inhibit() returns, so a Close sent to
    // the returned path lands in request_. Both literals must stay equal.
    FakePortal(Seen& seen, QDBusConnection bus) : seen_(seen), bus_(bus), request_(seen) {
        bus_.registerObject(QStringLiteral("/org/freedesktop/portal/desktop/request/1/t"), &request_,
                            QDBusConnection::ExportAllSlots);
    }
public slots:
    QDBusObjectPath Inhibit(const QString&, uint flags, const QVariantMap& options) {
        std::lock_guard<std::mutex> guard(seen_.lock);
        ++seen_.portalInhibits;
        seen_.portalFlags = flags;
        seen_.portalReason = options.value(QStringLiteral("reason")).toString();
        return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1/t"));
    }
private:
    Seen& seen_;
    QDBusConnection bus_;
    FakeRequest request_;
};

class FakeLogind : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")
public:
    explicit FakeLogind(Seen& seen) : seen_(seen) {}
public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString& who, const QString& why, const QString& mode) {
        // A pipe makes the lock's lifetime visible: the read end reports end of file once the last
        // copy of the write end is closed. If no pipe can be made, the reply carries an invalid
        // descriptor.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return {};
        std::lock_guard<std::mutex> guard(seen_.lock);
        ++seen_.logindInhibits;
        seen_.logindArgs = {what, who, why, mode};
        seen_.lockReadEnd = fds[0];
        // With the local end closed after this copy, the receiver's descriptor is what keeps the
        // pipe open once the reply has gone out. Leaving fds[1] open would make the lock look held
        // even after a release.
        QDBusUnixFileDescriptor lock(fds[1]);  // keeps its own copy until the reply is sent
        ::close(fds[1]);
        return lock;
    }
private:
    Seen& seen_;
};

// The fake services live on their own thread and connection, so the assertion's blocking calls
// from the test's main thread get their answers.
class FakeServices : public QThread {
public:
    // Returns only after run() has registered its names, so a hold() made right after construction
    // finds the services.
    FakeServices(bool portal, bool logind) : portal_(portal), logind_(logind) {
        start();
        ready_.acquire();
    }
    // The thread is joined first, so no slot can still be setting lockReadEnd when it is read here
    // without the mutex.
    ~FakeServices() override {
        quit();
        wait();
        if (seen.lockReadEnd >= 0) ::close(seen.lockReadEnd);
    }
    Seen seen;

protected:
    // The fakes are created here so that they belong to this thread and exec() delivers their
    // calls. The inner block destroys them and the local connection handle before the connection
    // is dropped by name.
    void run() override {
        {
            auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-services"));
            FakePortal portal(seen, bus);
            FakeLogind logind(seen);
            // The object goes up before its name, so a caller that can see the name also finds the
            // object.
            if (portal_) {
                bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal, QDBusConnection::ExportAllSlots);
                bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
            }
            if (logind_) {
                bus.registerObject(QStringLiteral("/org/freedesktop/login1"), &logind, QDBusConnection::ExportAllSlots);
                bus.registerService(QStringLiteral("org.freedesktop.login1"));
            }
            ready_.release();
            exec();
            bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            bus.unregisterService(QStringLiteral("org.freedesktop.login1"));
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-services"));
    }

private:
    const bool portal_;
    const bool logind_;
    QSemaphore ready_;
};

// True when every copy of the lock's write end has been closed.
bool lockReleased(int readEnd) {
    // Waits up to 2 s. A closed pipe wakes poll() with a hang-up and read() returns 0; a timeout
    // or a byte of data gives false.
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return false;
    char byte;
    return ::read(readEnd, &byte, 1) == 0;
}

struct InhibitFixture : testing::Test {
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus (run through run-in-session)";
    }
    // Both roles on the private session bus: the fakes stand in for the system bus's logind too.
    InhibitPowerAssertion make() { return InhibitPowerAssertion(QDBusConnection::sessionBus(), QDBusConnection::sessionBus()); }
};

TEST_F(InhibitFixture, ThePortalIsAskedToInhibitSuspendOnlyAndItsRequestClosedOnRelease) {
    FakeServices services(true, true);
    test::LogCapture log;
    auto assertion = make();
    assertion.hold("QBR Driver is running");
    ASSERT_TRUE(assertion.isHeld());
    // Holding while held must not ask again: the reason recorded below is still the first one and
    // the count stays at 1.
    assertion.hold("again");
    assertion.release();
    EXPECT_FALSE(assertion.isHeld());
    assertion.release();

    std::lock_guard<std::mutex> guard(services.seen.lock);
    EXPECT_EQ(services.seen.portalInhibits, 1);
    EXPECT_EQ(services.seen.portalFlags, 4u) << "Suspend only: Idle (8) would keep the screen on and unlocked";
    EXPECT_EQ(services.seen.portalReason, "QBR Driver is running");
    EXPECT_EQ(services.seen.portalCloses, 1);
    EXPECT_EQ(services.seen.logindInhibits, 0);
    const auto lines = log.messages("keepAwake");
    EXPECT_TRUE(std::find(lines.begin(), lines.end(), "[KeepAwake] suspend inhibitor held by the portal (QBR Driver is running)") != lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[KeepAwake] inhibitor released"), 1);
}

TEST_F(InhibitFixture, WithoutAPortalLogindsIdleLockIsHeldUntilRelease) {
    FakeServices services(false, true);
    auto assertion = make();
    assertion.hold("QBR Driver is running a job");
    ASSERT_TRUE(assertion.isHeld());
    int readEnd;
    {
        std::lock_guard<std::mutex> guard(services.seen.lock);
        EXPECT_EQ(services.seen.logindArgs,
                  (QStringList{"idle", "QBR Driver", "QBR Driver is running a job", "block"}));
        readEnd = services.seen.lockReadEnd;
    }
    ASSERT_GE(readEnd, 0);
    pollfd p{readEnd, POLLIN, 0};
    // A result of 0 means 50 ms passed without a hang-up, so the write end is still open.
    EXPECT_EQ(::poll(&p, 1, 50), 0) << "the lock must stay open while held";
    assertion.release();
    EXPECT_FALSE(assertion.isHeld());
    EXPECT_TRUE(lockReleased(readEnd));
}

TEST_F(InhibitFixture, WhenNeitherAnswersHoldFailsSoftlyWithTheDBusErrorNameAndTriesAgainLater) {
    test::LogCapture log;
    auto assertion = make();
    assertion.hold("QBR Driver is running");
    EXPECT_FALSE(assertion.isHeld());
    // logind is the last one asked, and nothing on this bus owns its name.
    const auto lines = log.messages("keepAwake");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[KeepAwake] no inhibitor could be taken: org.freedesktop.DBus.Error.ServiceUnknown"), 1);

    // The same assertion object is used again after its failure, so a failed hold must not stop a
    // later one from asking the bus afresh.
    FakeServices services(true, false);
    assertion.hold("QBR Driver is running");
    EXPECT_TRUE(assertion.isHeld());
}

}  // namespace
}  // namespace qbr

#include "inhibit_power_assertion_test.moc"
