// A StatusNotifierItem host for session tests: the part of a desktop's panel that tells the
// StatusNotifierWatcher "items have somewhere to show". It takes the name
// org.kde.StatusNotifierHost-<pid>, registers it with the watcher and waits until it is ended
// (SIGTERM). It shows nothing; the tests read and drive the items over the bus themselves.
//
//   qbr-sni-host
//
// Exit status: 0 after SIGTERM or SIGINT, 1 when the bus, the name or the watcher is missing.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(signalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "qbr-sni-host: no session bus\n");
        return 1;
    }
    const QString name = QStringLiteral("org.kde.StatusNotifierHost-%1").arg(QCoreApplication::applicationPid());
    if (!bus.registerService(name)) {
        std::fprintf(stderr, "qbr-sni-host: could not take %s\n", qPrintable(name));
        return 1;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("/StatusNotifierWatcher"),
                                                       QStringLiteral("org.kde.StatusNotifierWatcher"),
                                                       QStringLiteral("RegisterStatusNotifierHost"));
    call << name;
    const QDBusMessage reply = bus.call(call);
    if (reply.type() == QDBusMessage::ErrorMessage) {
        std::fprintf(stderr, "qbr-sni-host: the watcher refused: %s\n", qPrintable(reply.errorMessage()));
        return 1;
    }
    if (pipe(signalPipe) != 0) return 1;
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    QSocketNotifier stop(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stop, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
    std::printf("%s\n", qPrintable(name));
    std::fflush(stdout);
    return app.exec();
}
