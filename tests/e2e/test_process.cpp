/*
 * Runs a program with its standard output and standard error on two pipes, and lets a test wait
 * for a piece of text or for the exit. Two reader threads move the pipe data into strings under
 * one mutex and signal one condition variable, which both kinds of wait share. The exit is noticed
 * by polling a pidfd with a timeout; the child is reaped after that and its status kept for later
 * calls. Teardown depends on the order: end the child, close the pidfd, then join the readers.
 */
#include "test_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace qbr {

namespace {

// Body of a reader thread, which owns fd and closes it. The blocking read happens outside the
// lock, so a quiet child does not keep out() or err() waiting. End of stream comes when the last
// write end is closed; a read error other than EINTR ends the loop the same way.
void readAll(int fd, std::mutex& lock, std::condition_variable& grew, std::string& into, bool& closed) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        {
            std::lock_guard<std::mutex> guard(lock);
            into.append(buffer, static_cast<std::size_t>(n));
        }
        grew.notify_all();
    }
    ::close(fd);
    {
        std::lock_guard<std::mutex> guard(lock);
        closed = true;
    }
    grew.notify_all();
}

// An exit with 3 gives 3, and a death by SIGKILL (9) gives 128 + 9 = 137.
int statusOf(int raw) { return WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : WEXITSTATUS(raw); }

}  // namespace

TestProcess::TestProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
    int out[2], err[2];
    // O_CLOEXEC keeps these descriptors out of the started program. The copies that dup2 makes on
    // 1 and 2 do not inherit the flag, so those two stay open across the exec.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attrs;
    posix_spawnattr_init(&attrs);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across an exec, so each of these is set back to its default
    // explicitly.
    for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attrs, &none);
    posix_spawnattr_setsigdefault(&attrs, &defaults);
    posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> envText;
    for (const auto& [k, v] : environment) envText.push_back(k + "=" + v);
    // Filled after envText is complete: a growing vector may move its strings, and the pointers
    // taken earlier would dangle.
    std::vector<char*> env;
    for (auto& e : envText) env.push_back(e.data());
    env.push_back(nullptr);

    const int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &actions, &attrs, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attrs);
    ::close(out[1]);
    ::close(err[1]);
    // posix_spawn returns the error number itself. The destructor does not run when a constructor
    // throws, so the read ends are closed by hand.
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // std::thread copies its arguments, hence std::ref. The readers use these members until they
    // are joined.
    outReader_ = std::thread(readAll, out[0], std::ref(lock_), std::ref(grew_), std::ref(out_), std::ref(outClosed_));
    errReader_ = std::thread(readAll, err[0], std::ref(lock_), std::ref(grew_), std::ref(err_), std::ref(errClosed_));
}

TestProcess::~TestProcess() {
    // With a timeout of 0 this looks once, and it also reaps a child that has already ended.
    if (!wait(0)) {
        ::kill(pid_, SIGKILL);
        wait(30);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
    outReader_.join();
    errReader_.join();
}

std::optional<int> TestProcess::wait(double timeoutSeconds) {
    // A child can be reaped once, so later calls answer from the stored status.
    if (status_) return status_;
    pollfd fd{pidfd_, POLLIN, 0};
    // 0.25 seconds become 250 ms.
    const int ms = static_cast<int>(timeoutSeconds * 1000);
    int ready;
    do {
        ready = ::poll(&fd, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) == pid_) status_ = statusOf(raw);
    // What the process wrote last may still be in the pipes; a descendant that still holds them
    // open is not waited for long.
    std::unique_lock<std::mutex> lock(lock_);
    grew_.wait_for(lock, std::chrono::seconds(5), [this] { return outClosed_ && errClosed_; });
    return status_;
}

void TestProcess::signal(int number) {
    // After the reaping the system may give the same pid to another process, which must not get
    // the signal.
    if (!status_) ::kill(pid_, number);
}

std::string TestProcess::out() const {
    std::lock_guard<std::mutex> guard(lock_);
    return out_;
}

std::string TestProcess::err() const {
    std::lock_guard<std::mutex> guard(lock_);
    return err_;
}

bool TestProcess::waitForOut(const std::string& text, double timeoutSeconds) {
    return waitFor(out_, text, timeoutSeconds);
}

bool TestProcess::waitForErr(const std::string& text, double timeoutSeconds) {
    return waitFor(err_, text, timeoutSeconds);
}

bool TestProcess::waitFor(const std::string& buffer, const std::string& text, double timeoutSeconds) {
    std::unique_lock<std::mutex> lock(lock_);
    // The whole buffer is searched again at each wake-up, so text split over two reads is found,
    // and text that came before the call returns at once.
    return grew_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                          [&] { return buffer.find(text) != std::string::npos; });
}

std::map<std::string, std::string> cleanEnvironment(const std::string& home) {
    std::map<std::string, std::string> values;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        // Splits at the first equals sign: "A=b=c" gives the name A and the value "b=c".
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name(entry.substr(0, equals));
        if (name.starts_with("QBR_")) continue;
        values[name] = std::string(entry.substr(equals + 1));
    }
    values["HOME"] = home;
    return values;
}

}  // namespace qbr
