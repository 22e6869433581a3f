#pragma once

#include "base/errors.h"
#include "base/timings.h"

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// A running (or ended) child process started by Spawn::launch. The child leads a process group of
// its own whose id is pid(), so one signal reaches everything it started.
//
// Decoded exit status: a normal exit gives its code (0-255), death by signal N gives -N, and a
// reaping failure gives -1.
//
// Thread-safe: poll(), wait(), signalGroup() and terminateGroup() may run on several threads at
// once. Reaping happens only under lock_, so whichever thread reaps first stores the status and the
// others read it; a blocked wait() sleeps without the lock and never reaps outside it.
//
// Descriptors: the handle owns the parent's ends of the pipes. A LineReader takes over a read end
// through takeStdout()/takeStderr(); what is still owned is closed with the handle. A handle that is
// dropped while its child still runs kills the child's group and reaps it, so no executor outlives
// the engine's interest in it.
class ChildProcess {
public:
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Write end of the child's standard input; absent once writeStdin() closed it.
    std::optional<int> stdinFD() const;
    // Read end of the child's standard output (and standard error when merged); -1 once taken.
    int stdoutFD() const;
    // Read end of the child's standard error; absent when merged or once taken.
    std::optional<int> stderrFD() const;
    // Hand a read end over to its reader, which then closes it. -1 / absent when already taken.
    int takeStdout();
    std::optional<int> takeStderr();
    // Hands the write end of standard input over to its writer (StdinWriter), which then closes
    // it; absent when already taken or closed.
    std::optional<int> takeStdin();

    // The decoded status, or absent while the child runs. Never blocks; after wait() it answers
    // from the stored status without reaping again.
    std::optional<int> poll();
    // Blocks until the child has been reaped and returns its decoded status.
    int wait();
    // Waits at most `seconds` for the child to end; true when it has (its status is then known).
    // The wait sleeps on the child's pidfd, so it ends the moment the child does; on a kernel
    // without pidfds it looks every `step` seconds instead.
    bool waitExit(double seconds, double step);

    // Writes the UTF-8 bytes of text to standard input and closes it, blocking until all of it is
    // written: a child that does not read its input holds the caller up for as long as it does not,
    // so the engine hands a job's program to a StdinWriter (takeStdin()) instead. Write errors (a
    // closed pipe included; broken pipes raise no signal in the engine) end the write silently.
    // Does nothing once standard input is closed or taken.
    void writeStdin(std::string_view text);

    // Sends signal to the whole group; true when at least one member received it.
    bool signalGroup(int signal);
    // The group teardown: when the child still runs, SIGTERM to the group; if that reached it, look
    // up to timings.killGraceSteps times, timings.killGraceStep apart, whether the child ended, and
    // send SIGKILL to the group when it still runs. Returns without waiting for the SIGKILL to land;
    // the status when the child has been reaped.
    std::optional<int> terminateGroup(const Timings& timings);
    // SIGKILL to whatever is left of the group (members the child started that outlived it).
    // Harmless when the group is empty.
    void killLeftovers();

private:
    friend class Spawn;
    ChildProcess(pid_t pid, int pidFD, int stdinFD, int stdoutFD, std::optional<int> stderrFD);
    // Under lock_: reaps without blocking; true when the status is known afterwards.
    bool reapLocked();

    const pid_t pid_;
    const int pidFD_;  // readable once the child has ended; -1 where the kernel has no pidfds

    mutable std::mutex lock_;
    std::optional<int> status_;      // guarded by lock_
    std::optional<int> stdinFD_;     // guarded by lock_
    int stdoutFD_;                   // guarded by lock_
    std::optional<int> stderrFD_;    // guarded by lock_
};

// Starts child processes (fork and exec): pipes on standard input, output and error, a process group
// of the child's own, default signal dispositions, an empty signal mask, no other descriptor of the
// engine inherited, and death by SIGKILL when the launching thread ends (the engine killed included).
// The launching thread must therefore be the one that waits for the child. Stateless; safe from any
// thread.
class Spawn {
public:
    // A program that could not be started. what() reads as Python's OSError prints it:
    // "[Errno 2] No such file or directory: '/missing/ego-browser'".
    class Error : public std::exception {
    public:
        Error(std::int32_t code, std::string path);
        std::int32_t code() const { return code_; }
        const std::string& path() const { return path_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        std::int32_t code_;
        std::string path_;
        std::string text_;
    };

    // Starts path directly (no search on PATH) with argv (argument 0 included; an empty list runs
    // path as its own argument 0) and exactly the environment env. mergeStderr sends standard error
    // into the standard-output pipe, in write order. softDescriptorLimit, when given, is the soft
    // RLIMIT_NOFILE the child starts with (at most the hard limit): the one the host had before it
    // raised its own. Throws Spawn::Error.
    static std::shared_ptr<ChildProcess> launch(const std::string& path, const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env, bool mergeStderr,
                                                std::optional<std::uint64_t> softDescriptorLimit = std::nullopt);
};

}  // namespace qbr
