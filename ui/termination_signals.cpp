/*
 * Carries termination signals out of the handler through a pipe: the handler writes one byte, the
 * notifier wakes drain(), and drain() emits received() once per byte.
 */
#include "termination_signals.h"

#include "app_log.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace qbr {

namespace {

constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end for the handler; -1 while no TerminationSignals exists.
std::atomic<int> signalPipe{-1};

// Limited to calls that are allowed inside a signal handler. errno is restored because the
// interrupted code may be about to read it.
extern "C" void onTerminationSignal(int signalNumber) {
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signalNumber);
        // A full pipe means a quit is already on its way; the byte can be dropped.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    int fds[2];
    // Non-blocking on both ends: the handler cannot stall on a full pipe, and drain() stops once
    // the pipe is empty.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        AppLog::error(AppLog::lifecycle(),
                      QStringLiteral("[AppDelegate] no signal pipe: %1").arg(QString::fromUtf8(std::strerror(errno))));
        return;
    }
    readEnd_ = fds[0];
    writeEnd_ = fds[1];
    // Stored before the handlers are installed, so that the first signal already finds the pipe.
    signalPipe.store(writeEnd_);
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signalNumber : handledSignals) ::sigaction(signalNumber, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    // Default handling returns first, then the descriptor is withdrawn, and the notifier goes
    // before the descriptor it watches is closed.
    for (int signalNumber : handledSignals) ::signal(signalNumber, SIG_DFL);
    signalPipe.store(-1);
    delete notifier_;
    if (readEnd_ >= 0) ::close(readEnd_);
    if (writeEnd_ >= 0) ::close(writeEnd_);
}

void TerminationSignals::drain() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t n = ::read(readEnd_, bytes, sizeof bytes);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) emit received(bytes[i]);
    }
}

}  // namespace qbr
