#include "browser/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace qbr {

namespace {

int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
    return -1;
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// The pipes of one launch. Whatever is still owned here when a launch fails is closed.
struct Pipes {
    int fds[6] = {-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
    ~Pipes() {
        for (int fd : fds) closeQuietly(fd);
    }
    int release(int index) {
        const int fd = fds[index];
        fds[index] = -1;
        return fd;
    }
};

// Both ends close on exec, so a child started by another thread at the same moment never inherits
// them. Descriptors 0-2 are moved out of the way: the child's set-up duplicates onto them, and an
// engine started with a closed standard stream would otherwise hand out one of them here.
int makePipe(int* ends) {
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    for (int i = 0; i < 2; ++i) {
        if (ends[i] > 2) continue;
        const int moved = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return errno;
        ::close(ends[i]);
        ends[i] = moved;
    }
    return 0;
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Spawn::Error::Error(std::int32_t code, std::string path)
    : code_(code), path_(std::move(path)),
      text_("[Errno " + std::to_string(code) + "] " + errnoText(code) + ": '" + path_ + "'") {}

namespace {

// What the child does between fork and exec: only async-signal-safe calls, no allocation, no lock.
// Errors before exec go back through report (closed on exec), as the errno of the failed step.
struct ChildSetup {
    const char* path;
    char* const* argv;
    char* const* envp;
    int stdinFD, stdoutFD, stderrFD;
    int report;
    pid_t parent;
    std::optional<rlim_t> softDescriptorLimit;
};

[[noreturn]] void failChild(int report, int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildSetup& s) {
    // The executor dies with the engine: the signal comes when the thread that started it ends,
    // which is the thread that waits for it. An engine that died before this line is caught by its
    // parent's pid having changed (the child was handed to another process).
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(s.report, errno);
    if (::getppid() != s.parent) ::_exit(127);
    // The executor leads its own process group, so one signal reaches the browser driver it started.
    if (::setpgid(0, 0) != 0) failChild(s.report, errno);
    // Default signal handling whatever the engine has installed or its threads have blocked.
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
    // The engine raised its own descriptor limit for its connections; programs that use select()
    // break with descriptors above 1024, so the executor gets the limit the engine started with.
    if (s.softDescriptorLimit) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = std::min(*s.softDescriptorLimit, limit.rlim_max);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
    if (::dup2(s.stdinFD, 0) < 0 || ::dup2(s.stdoutFD, 1) < 0 || ::dup2(s.stderrFD, 2) < 0) {
        failChild(s.report, errno);
    }
    // Nothing of the engine (sockets, other jobs' pipes, log files) leaks into the executor: every
    // other descriptor closes on exec, the report pipe with them.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        rlimit limit{};
        const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
        for (rlim_t fd = 3; fd < last; ++fd) {
            if (static_cast<int>(fd) != s.report) ::close(static_cast<int>(fd));
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(s.path, s.argv, s.envp);
    failChild(s.report, errno);
}

// The errno the child reported before exec, or 0 once the exec happened (the pipe closed).
int readReport(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = ::read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace

std::shared_ptr<ChildProcess> Spawn::launch(const std::string& path, const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env, bool mergeStderr,
                                            std::optional<std::uint64_t> softDescriptorLimit) {
    Pipes pipes;
    for (int p = 0; p < (mergeStderr ? 2 : 3); ++p) {
        if (int err = makePipe(&pipes.fds[2 * p])) throw Error(err, path);
    }
    int report[2] = {-1, -1};
    if (int err = makePipe(report)) throw Error(err, path);

    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{path} : argv;
    std::vector<std::string> entries;
    entries.reserve(env.size());
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> cArgs = cStrings(args);
    std::vector<char*> cEnv = cStrings(entries);
    ChildSetup setup{path.c_str(), cArgs.data(), cEnv.data(), pipes.fds[0], pipes.fds[3],
                     mergeStderr ? pipes.fds[3] : pipes.fds[5], report[1], ::getpid(), std::nullopt};
    if (softDescriptorLimit) setup.softDescriptorLimit = static_cast<rlim_t>(*softDescriptorLimit);

    // No handler of the engine may run in the child before it has reset them all.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = ::fork();
    if (pid == 0) runChild(setup);
    const int forkError = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    // The child's ends belong to the child now; the parent's copies would keep its pipes open.
    closeQuietly(pipes.release(0));
    closeQuietly(pipes.release(3));
    closeQuietly(pipes.release(5));
    closeQuietly(report[1]);
    if (forkError) {
        closeQuietly(report[0]);
        throw Error(forkError, path);
    }
    const int execError = readReport(report[0]);
    closeQuietly(report[0]);
    if (execError) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        throw Error(execError, path);
    }

    std::optional<int> errRead;
    if (!mergeStderr) errRead = pipes.release(4);
    // Nothing reaps the child before its handle exists, so the pid still names it here. The pidfd
    // closes on exec. (The system call itself: glibc's declaration of it cannot be linked from C++.)
    const int pidFD = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidFD, pipes.release(1), pipes.release(2), errRead));
}

ChildProcess::ChildProcess(pid_t pid, int pidFD, int stdinFD, int stdoutFD, std::optional<int> stderrFD)
    : pid_(pid), pidFD_(pidFD), stdinFD_(stdinFD), stdoutFD_(stdoutFD), stderrFD_(stderrFD) {}

ChildProcess::~ChildProcess() {
    closeQuietly(pidFD_);
    if (stdinFD_) closeQuietly(*stdinFD_);
    closeQuietly(stdoutFD_);
    if (stderrFD_) closeQuietly(*stderrFD_);
    std::lock_guard<std::mutex> guard(lock_);
    if (reapLocked()) return;
    ::kill(-pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
}

std::optional<int> ChildProcess::stdinFD() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stdinFD_;
}

int ChildProcess::stdoutFD() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stdoutFD_;
}

std::optional<int> ChildProcess::stderrFD() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stderrFD_;
}

int ChildProcess::takeStdout() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(stdoutFD_, -1);
}

std::optional<int> ChildProcess::takeStderr() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(stderrFD_, std::nullopt);
}

std::optional<int> ChildProcess::takeStdin() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(stdinFD_, std::nullopt);
}

bool ChildProcess::reapLocked() {
    if (status_) return true;
    int raw = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
        status_ = decodeStatus(raw);
    } else if (got < 0) {
        status_ = -1;
    }
    return status_.has_value();
}

std::optional<int> ChildProcess::poll() {
    std::lock_guard<std::mutex> guard(lock_);
    reapLocked();
    return status_;
}

int ChildProcess::wait() {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (reapLocked()) return *status_;
        }
        // Sleep until the child has ended without reaping it: the reap itself happens under the
        // lock on the next round, so a concurrent group signal never races a reaped (reusable) pid.
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
        if (r < 0 && errno != EINTR) {
            std::lock_guard<std::mutex> guard(lock_);
            if (!reapLocked()) status_ = -1;
            return *status_;
        }
    }
}

bool ChildProcess::waitExit(double seconds, double step) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(std::max(seconds, 0.0)));
    for (;;) {
        if (poll()) return true;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        if (pidFD_ >= 0) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            pollfd fd{pidFD_, POLLIN, 0};
            if (::ppoll(&fd, 1, &timeout, nullptr) >= 0 || errno == EINTR) continue;
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(
            left, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(step, 0.001)))));
    }
}

void ChildProcess::writeStdin(std::string_view text) {
    std::optional<int> fd;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fd = std::exchange(stdinFD_, std::nullopt);
    }
    if (!fd) return;
    // A child that closed its input must not take the engine down with SIGPIPE, whatever the
    // process's disposition: the signal is blocked on this thread for the write, and one raised by
    // it is taken back before the mask is restored.
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    bool broken = false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(*fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            broken = errno == EPIPE;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    if (broken && !sigismember(&previous, SIGPIPE)) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(*fd);
}

bool ChildProcess::signalGroup(int signal) {
    return ::kill(-pid_, signal) == 0;
}

std::optional<int> ChildProcess::terminateGroup(const Timings& timings) {
    if (auto status = poll()) return status;
    if (!signalGroup(SIGTERM)) return poll();
    if (waitExit(timings.killGraceSteps * timings.killGraceStep, timings.killGraceStep)) return poll();
    signalGroup(SIGKILL);
    return std::nullopt;
}

void ChildProcess::killLeftovers() {
    signalGroup(SIGKILL);
}

}  // namespace qbr
