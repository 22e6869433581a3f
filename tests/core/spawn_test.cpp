/*
 * Launches real programs and checks what the child receives (arguments, environment, descriptors,
 * signals, limits) and how its ChildProcess handle reports and ends it. Many tests run a script
 * through shell() and collect its lines with outputOf(), which also feeds standard input and waits
 * for the exit. A status is the exit code, or the negated number of the signal that ended the
 * process. Grandchildren cannot normally be waited for from here, so their end is read from /proc
 * instead.
 */
#include "browser/line_reader.h"
#include "browser/spawn.h"

#include "fast_timings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

namespace qbr {
namespace {

using Env = std::map<std::string, std::string>;

// Scripts need PATH to find tools such as sleep and cut; nothing else of the test's own
// environment reaches them.
Env plainEnv() { return {{"PATH", "/usr/bin:/bin"}}; }

std::shared_ptr<ChildProcess> shell(const std::string& script, bool merge = true, const Env& env = plainEnv()) {
    return Spawn::launch("/bin/sh", {"sh", "-c", script}, env, merge);
}

// Runs a shell script to its end and returns what it printed on standard output (and standard
// error, when merged).
std::vector<std::string> outputOf(const std::shared_ptr<ChildProcess>& child, std::string_view input = {}) {
    // Reading starts before the write and the wait: a child that fills its output pipe blocks
    // until someone reads, and would then never exit.
    LineReader reader(child->takeStdout());
    reader.start();
    child->writeStdin(input);
    child->wait();
    // The child's exit is not yet the end of its output, since a process it started may still hold
    // the pipe's write end. The limit turns such a case into a failure instead of a hang.
    EXPECT_TRUE(reader.done().wait(30.0));
    return reader.take().decode();
}

// A process that still runs (a zombie or a vanished pid does not count).
bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the last one
    // is searched for. The state letter is two characters on: in "12 (a) b) S 1" that is the S.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

bool waitUntilGone(pid_t pid) {
    // Looks up to 200 times, 10 ms apart, so it gives up after about two seconds.
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !alive(pid);
}

TEST(ChildProcess, DecodesExitStatus) {
    struct Case { const char* script; int status; } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -TERM $$", -15},
        {"kill -KILL $$", -9},
    };
    for (const auto& c : cases) EXPECT_EQ(shell(c.script)->wait(), c.status) << c.script;
}

TEST(ChildProcess, PollAnswersAfterWaitWithoutReapingAgain) {
    // The shell blocks in read until a line arrives, so the first poll is sure to find it running.
    auto child = shell("read line; exit 7");
    EXPECT_EQ(child->poll(), std::nullopt);
    child->writeStdin("go\n");
    EXPECT_EQ(child->wait(), 7);
    // The kernel hands out an exit status only once, so these later answers must come from what
    // the handle kept.
    EXPECT_EQ(child->poll(), 7);
    EXPECT_EQ(child->poll(), 7);
    EXPECT_EQ(child->wait(), 7);
}

TEST(ChildProcess, SeveralThreadsSeeTheSameStatus) {
    auto child = shell("read line; exit 5");
    int seen[4] = {};
    std::thread waiters[3];
    // Each thread writes a slot of its own and the slots are read only after the joins, so no lock
    // is needed.
    for (int i = 0; i < 3; ++i) waiters[i] = std::thread([&, i] { seen[i] = child->wait(); });
    std::thread poller([&] {
        std::optional<int> status;
        while (!(status = child->poll())) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        seen[3] = *status;
    });
    // Gives the waiters and the poller time to be inside their calls before the child is allowed
    // to exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    child->writeStdin("x\n");
    for (auto& t : waiters) t.join();
    poller.join();
    for (int s : seen) EXPECT_EQ(s, 5);
}

// A failed exec must surface as an exception from launch itself, not as the exit status of a
// child.
TEST(Spawn, MissingProgramFailsWithPythonsOSErrorText) {
    try {
        Spawn::launch("/nonexistent/ego-browser", {"ego-browser", "nodejs"}, plainEnv(), true);
        FAIL() << "launch should throw";
    } catch (const Spawn::Error& e) {
        EXPECT_EQ(e.code(), 2);
        EXPECT_EQ(e.path(), "/nonexistent/ego-browser");
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nonexistent/ego-browser'");
    }
}

TEST(Spawn, ProgramWithoutExecuteBitFailsWithEACCES) {
    char path[] = "/tmp/qbr-spawn-XXXXXX";
    // mkstemp creates the file with mode 0600, and without any execute bit even root is refused.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    try {
        Spawn::launch(path, {path}, plainEnv(), true);
        ADD_FAILURE() << "launch should throw";
    } catch (const Spawn::Error& e) {
        EXPECT_EQ(e.code(), EACCES);
        EXPECT_EQ(std::string(e.what()), "[Errno 13] Permission denied: '" + std::string(path) + "'");
    }
    ::unlink(path);
}

// Both of the child's descriptors lead into one pipe, which keeps the order of the writes.
TEST(Spawn, MergedStandardErrorArrivesInWriteOrder) {
    auto child = shell("echo one; echo two >&2; echo three; echo four >&2");
    EXPECT_EQ(child->stderrFD(), std::nullopt);
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(Spawn, SeparateStandardErrorHasItsOwnPipe) {
    auto child = shell("echo out; echo err >&2", /*merge=*/false);
    ASSERT_TRUE(child->stderrFD().has_value());
    // Taking the descriptor moves it out of the handle, which is why stderrFD() is empty at the
    // end. This reader too runs before outputOf waits for the child.
    LineReader err(*child->takeStderr());
    err.start();
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{"out"}));
    ASSERT_TRUE(err.done().wait(30.0));
    EXPECT_EQ(err.take().decode(), (std::vector<std::string>{"err"}));
    EXPECT_EQ(child->stderrFD(), std::nullopt);
}

TEST(Spawn, ChildGetsExactlyTheGivenArgumentsAndEnvironment) {
    auto child = Spawn::launch("/usr/bin/env", {"env"}, {{"A", "1"}, {"B", "x=y z"}}, true);
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{"A=1", "B=x=y z"}));
    // The arguments after the script become $0, $1 and $2, so the line shows that a space inside
    // an argument and a trailing empty argument both survive.
    child = Spawn::launch("/bin/sh", {"sh", "-c", "echo \"$0|$1|$2\"", "zero", "a b", ""}, plainEnv(), true);
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{"zero|a b|"}));
}

TEST(Spawn, ChildReadsTheScriptFromStandardInput) {
    // cat ends only at the end of its input, so writeStdin has to close the pipe after writing or
    // the wait would never return.
    auto child = shell("cat");
    EXPECT_EQ(outputOf(child, "line 1\nline 2\n"), (std::vector<std::string>{"line 1", "line 2"}));
    EXPECT_EQ(child->stdinFD(), std::nullopt);
    child->writeStdin("ignored once closed");
}

TEST(Spawn, ChildLeadsItsOwnProcessGroup) {
    // The fifth field of stat is the process group, and a group's leader is the process whose pid
    // equals it.
    auto child = shell("cut -d' ' -f5 /proc/$$/stat");
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{std::to_string(child->pid())}));
    EXPECT_NE(::getpgid(0), child->pid());
}

TEST(Spawn, NoOtherDescriptorLeaksIntoTheChild) {
    const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    // Numbers 0 to 2 belong to the child's standard streams, so only a higher one would show up as
    // an extra entry.
    ASSERT_GE(leaky, 3);
    auto other = shell("sleep 5");                      // its pipes exist while the next one starts
    auto child = shell("ls /proc/$$/fd");
    EXPECT_EQ(outputOf(child), (std::vector<std::string>{"0", "1", "2"}));
    ::close(leaky);
    other->terminateGroup(testkit::fastTimings());
}

TEST(Spawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
    // Ignored signals and the blocked mask both survive exec, so without a reset in the launch the
    // child would start with SIGHUP ignored and SIGUSR1 blocked.
    struct sigaction ignore{}, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &previous);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

    auto child = Spawn::launch("/usr/bin/grep", {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {}, true);
    const auto lines = outputOf(child);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ::sigaction(SIGHUP, &previous, nullptr);

    // The checks come after the mask and SIGHUP are restored, because a failed ASSERT leaves the
    // test at once.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
    // glibc's own two signals (32 and 33) may arrive ignored, which no program can notice; every
    // standard and application real-time signal must be at its default.
    ASSERT_EQ(lines[1].rfind("SigIgn:\t", 0), 0u);
    // The label and its tab take eight characters; the rest is a hexadecimal mask with signal n at
    // bit n - 1. Signals 32 and 33 are therefore bits 31 and 32, together 0x180000000.
    const unsigned long long ignored = std::stoull(lines[1].substr(8), nullptr, 16);
    EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << lines[1];
}

// The status of a process this test's process reaps, waited for at most about ten seconds.
std::optional<int> reapWithin(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        int raw = 0;
        const pid_t got = ::waitpid(pid, &raw, WNOHANG);
        if (got == pid) return WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
        // Zero means still running and an interrupted call is retried; any other error, such as
        // ECHILD for a process that is not ours, ends the wait without a status.
        if (got < 0 && errno != EINTR) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

TEST(Spawn, ChildDiesWithTheThreadThatStartedIt) {
    // The parent-death signal follows the launching thread, so a launch from a thread that ends
    // early is a launch whose child is killed: the engine launches from the thread that waits.
    std::shared_ptr<ChildProcess> child;
    std::thread([&child] { child = shell("sleep 60"); }).join();
    ASSERT_TRUE(child);
    // Ten seconds is well short of the sixty the child sleeps, so an exit in time cannot be the
    // script finishing by itself.
    ASSERT_TRUE(child->waitExit(10.0, 0.01));
    EXPECT_EQ(child->wait(), -SIGKILL);
}

TEST(Spawn, ChildDiesWithAnEngineKilledOutright) {
    // This process adopts what an ended child leaves, so it can reap the orphaned executor.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    // This branch is the forked copy of the test process. It must not return into the test
    // framework, so it either exits directly or pauses until it is killed.
    if (engine == 0) {
        ::close(report[0]);
        const auto executor = shell("sleep 60");
        const pid_t pid = executor->pid();
        if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t executor = -1;
    // The parent's own write end is closed by now; were it open, a fork that died before writing
    // would leave this read waiting forever.
    const bool told = ::read(report[0], &executor, sizeof executor) == sizeof executor;
    ::close(report[0]);
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    std::optional<int> status;
    // The orphan becomes this process's child only when the engine ends. Asked any earlier,
    // waitpid would fail with ECHILD, which reapWithin takes as final.
    if (told) status = reapWithin(executor);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // Checked only after the subreaper setting is undone, so a failure here does not leave it on
    // for later tests.
    ASSERT_TRUE(told);
    EXPECT_EQ(status, -SIGKILL);
}

TEST(Spawn, ChildGetsTheSoftDescriptorLimitItIsGiven) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The hard limit has to leave room for the 500 asked for below, or the result would be the
    // capped value.
    ASSERT_GE(limit.rlim_max, 512u);
    const auto softLimitOf = [](std::optional<std::uint64_t> given) {
        auto child = Spawn::launch("/bin/sh", {"sh", "-c", "ulimit -Sn"}, plainEnv(), true, given);
        return outputOf(child);
    };
    // Given: that limit; above the hard limit: the hard one; not given: the engine's own.
    EXPECT_EQ(softLimitOf(500), (std::vector<std::string>{"500"}));
    const std::string hard = limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    EXPECT_EQ(softLimitOf(~std::uint64_t{0}), (std::vector<std::string>{hard}));
    const std::string soft = limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
    EXPECT_EQ(softLimitOf(std::nullopt), (std::vector<std::string>{soft}));
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(std::to_string(limit.rlim_cur), soft) << "the engine's own limit stays";
}

TEST(ChildProcess, WriteToAChildThatNeverReadsGivesUpQuietly) {
    auto child = shell("exec 0<&-; exit 0");
    // Once the child has exited nobody can read the pipe, so the write below is sure to meet a
    // broken one.
    child->wait();
    child->writeStdin(std::string(1 << 20, 'x'));  // a broken pipe: no signal, no exception
    EXPECT_EQ(child->stdinFD(), std::nullopt);
}

TEST(ChildProcess, TerminateGroupEndsTheChildAndWhatItStarted) {
    auto child = shell("sleep 30 & echo $!; wait");
    LineReader reader(child->takeStdout());
    reader.start();
    std::vector<std::string> lines;
    // outputOf cannot serve here, as it waits for a child that is meant to keep running; the
    // reader is polled until the pid has arrived.
    while (lines.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        lines = reader.take().decode();
    }
    const pid_t grandchild = std::stoi(lines[0]);
    ASSERT_TRUE(alive(grandchild));
    child->terminateGroup(testkit::fastTimings());
    EXPECT_EQ(child->wait(), -15);
    // The shell's status says nothing about the sleep it started, which is in the same group and
    // has to be checked separately.
    EXPECT_TRUE(waitUntilGone(grandchild));
}

TEST(ChildProcess, TerminateGroupKillsAChildThatIgnoresSIGTERM) {
    // The word is printed after the trap is set. Waiting for it keeps SIGTERM from arriving early
    // and ending the shell with -15.
    auto child = shell("trap '' TERM; echo ready; while :; do sleep 0.01; done");
    LineReader reader(child->takeStdout());
    reader.start();
    while (reader.take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // No status comes back when SIGTERM was not enough; the wait that follows reports the SIGKILL.
    EXPECT_EQ(child->terminateGroup(testkit::fastTimings()), std::nullopt);
    EXPECT_EQ(child->wait(), -9);
}

TEST(ChildProcess, TerminateGroupOfAnEndedChildReturnsItsStatus) {
    auto child = shell("exit 4");
    child->wait();
    EXPECT_EQ(child->terminateGroup(testkit::fastTimings()), 4);
}

TEST(ChildProcess, KillLeftoversEndsMembersThatOutlivedTheChild) {
    // The sleep's output is redirected because it would otherwise hold the pipe open, and outputOf
    // would wait for its end.
    auto child = shell("sleep 30 >/dev/null 2>&1 & echo $!");
    const auto lines = outputOf(child);
    ASSERT_EQ(lines.size(), 1u);
    const pid_t grandchild = std::stoi(lines[0]);
    // The shell has exited and been reaped, yet its process group lives on in the sleep, which is
    // what killLeftovers has to reach.
    EXPECT_EQ(child->poll(), 0);
    ASSERT_TRUE(alive(grandchild));
    child->killLeftovers();
    EXPECT_TRUE(waitUntilGone(grandchild));
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
    auto child = shell("sleep 30");
    const pid_t pid = child->pid();
    // This drops the last reference. The next line looks without waiting, so the destructor must
    // have killed and reaped the child before it returns.
    child.reset();
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie
}

}  // namespace
}  // namespace qbr
