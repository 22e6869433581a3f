#include "browser/stdin_writer.h"

#include "base/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace qbr {

StdinWriter::StdinWriter(int fd, std::string text)
    : fd_(fd), text_(std::move(text)), wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake-up the writer could not be stopped while the child does not read, and a job
    // that cannot be stopped must not start: the job fails instead (fd is closed, as promised).
    if (wakeFD_ < 0) {
        const int code = errno;
        ::close(fd_);
        throw osError(code);
    }
}

StdinWriter::~StdinWriter() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

void StdinWriter::start() {
    thread_ = std::thread([this] { run(); });
}

void StdinWriter::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    if (wakeFD_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFD_, &one, sizeof one);
    }
}

bool StdinWriter::writeSome() {
    while (written_ < text_.size()) {
        const ssize_t n = ::write(fd_, text_.data() + written_, text_.size() - written_);
        if (n >= 0) {
            written_ += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;  // full for now; any other error ends the write
    }
    return false;
}

void StdinWriter::run() {
    const std::string name = "stdin-" + std::to_string(fd_);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
    // A child that closed its input must not take the engine down with SIGPIPE, whatever the
    // process's disposition: the signal stays blocked on this thread, and one raised by a write is
    // taken back before the thread ends.
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);

    // Without a way to be woken the write blocks, as a plain write would; with one it never does.
    const bool wakeable = wakeFD_ >= 0 && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
    while (writeSome() && wakeable) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wakeFD_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        if (fds[1].revents) break;
    }
    ::close(fd_);
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipeOnly, nullptr, &zero) > 0) {
    }
    done_.set();
}

}  // namespace qbr
