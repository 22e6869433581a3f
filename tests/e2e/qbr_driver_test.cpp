// qbr-driver as a user runs it: the built binary, a private home folder, and the fake server
// program on loopback.
#include "temp_dir.h"
#include "test_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

// QBR_BIN_DIR is a string macro set by the build, so both programs must have been built into that
// one folder before these tests run.
const std::string driverPath = std::string(QBR_BIN_DIR) + "/qbr-driver";
const std::string fakeServerPath = std::string(QBR_BIN_DIR) + "/qbr-fake-server";
// Nothing listens on port 1, so a driver pointed there cannot greet anyone.
const std::string nowhere = "http://127.0.0.1:1";

// The status stays -1 when run() gets no exit status in time. The tests expect only codes of 0 or
// more, so a driver that hangs fails their status check instead of passing for some real exit
// code.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// The fake server program, started with `args`; url() is where it listens.
class FakeServerProcess {
public:
    // Returns only once the server has printed its first line, so url() is usable as soon as the
    // object exists. Failures are thrown because gtest's ASSERT macros cannot be used in a
    // constructor.
    explicit FakeServerProcess(std::vector<std::string> args = {}) {
        args.insert(args.begin(), fakeServerPath);
        process_ = std::make_unique<TestProcess>(args, cleanEnvironment("/nonexistent"));
        if (!process_->waitForOut("\n", 30)) throw std::runtime_error("the fake server did not start");
        const std::string first = process_->out().substr(0, process_->out().find('\n'));
        const std::string prefix = "listening on ";
        if (!first.starts_with(prefix)) throw std::runtime_error("unexpected first line: " + first);
        url_ = first.substr(prefix.size());
    }
    // The server ends with the scope that declared it, which is why the tests never stop one by
    // hand. The wait is bounded, so a server that ignores SIGTERM delays the test by 30 seconds at
    // most.
    ~FakeServerProcess() {
        process_->signal(SIGTERM);
        process_->wait(30);
    }

    const std::string& url() const { return url_; }
    // The reference is good only while this object lives; tests use it to read what the server has
    // printed.
    TestProcess& process() { return *process_; }

private:
    std::unique_ptr<TestProcess> process_;
    std::string url_;
};

// gtest builds a new fixture object for each test, so every test starts with a home folder of its
// own and no env file in it until writeEnvFile() puts one there.
class QbrDriver : public ::testing::Test {
protected:
    std::string defaultEnvFile() const { return home_ + "/.config/qbr/driver.env"; }

    // An empty path means the default env file. Writing replaces what was there, which lets one
    // test write a different file for each of its cases.
    void writeEnvFile(const std::string& text, mode_t mode = 0600, std::string path = "") {
        if (path.empty()) path = defaultEnvFile();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the mode changes. The explicit chmod gives exactly the wanted mode whatever the
        // umask is.
        std::ofstream(path) << text;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    // Starts the driver and returns at once, for tests that signal it or watch its output while it
    // runs; run() is for those that need only the end result.
    std::unique_ptr<TestProcess> start(std::vector<std::string> args,
                                       const std::map<std::string, std::string>& environment = {}) {
        args.insert(args.begin(), driverPath);
        auto env = cleanEnvironment(home_);
        // Applied after the clean environment, so a test's own value replaces one of the same
        // name.
        for (const auto& [name, value] : environment) env[name] = value;
        return std::make_unique<TestProcess>(args, env);
    }

    // Blocks until the driver exits, for up to 60 seconds. The output is copied into the Result
    // because the process object is destroyed on return.
    Result run(std::vector<std::string> args, const std::map<std::string, std::string>& environment = {}) {
        auto process = start(std::move(args), environment);
        Result result;
        result.status = process->wait(60).value_or(-1);
        result.out = process->out();
        result.err = process->err();
        return result;
    }

    // Must stay declared before home_: members are initialised in declaration order, and home_
    // reads its path from this one.
    const testkit::TempDir homeDir_{"qbr-driver-home"};
    const std::string home_ = homeDir_.path().string();
};

TEST_F(QbrDriver, VersionAndHelpGoToStandardOutput) {
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // Compared in full, so a new version or protocol number has to be changed here too.
    EXPECT_EQ(version.out, "qbr-driver 2026.09.04 (driver protocol 2)\n");
    EXPECT_EQ(version.err, "");

    const Result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: qbr-driver [options]\n")) << help.out;
    EXPECT_NE(help.out.find("--serve-jobs N"), std::string::npos);
    EXPECT_EQ(help.err, "");
}

TEST_F(QbrDriver, ABadCommandLineExitsTwoWithoutStartingTheEngine) {
    struct Case {
        // The message is only the start of what is expected on standard error, since the hint to
        // try --help follows it.
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--max-jobs", "many"}, "qbr-driver: --max-jobs: expected a whole number of 0 or more, got 'many'\n"},
        {{"--serve-jobs=-2"}, "qbr-driver: --serve-jobs: expected a whole number of 0 or more, got '-2'\n"},
        {{"--poll-wait", "x"}, "qbr-driver: --poll-wait: expected a number of seconds of 0 or more, got 'x'\n"},
        {{"--poll-wait", "1e10"}, "qbr-driver: --poll-wait: at most 600 seconds, got '1e10'\n"},
        {{"--reap-interval=1e10"}, "qbr-driver: --reap-interval: at most 86400 seconds, got '1e10'\n"},
        {{"--dry-run", "--server"}, "qbr-driver: --server needs a value\n"},
        {{"--nope"}, "qbr-driver: unknown option '--nope'\n"},
        {{"--token", "t"}, "qbr-driver: --token: the driver token is never an option"},
    };
    for (const auto& c : cases) {
        // A token is set because a missing one also exits 2 and would hide which check fired. The
        // server is unreachable, so a driver that got past its options would fail at the greeting
        // with status 1 instead.
        const Result result = run(c.args, {{"QBR_DRIVER_TOKEN", "tok-1234"}, {"QBR_SERVER_URL", nowhere}});
        EXPECT_EQ(result.status, 2) << c.message;
        EXPECT_TRUE(result.err.starts_with(c.message)) << c.message << "\n" << result.err;
        EXPECT_NE(result.err.find("Try 'qbr-driver --help' for more information."), std::string::npos);
        // The driver prints this label among its settings in a dry run, so its absence shows that
        // it stopped before that point.
        EXPECT_EQ(result.err.find("server   :"), std::string::npos) << "the engine ran: " << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST_F(QbrDriver, NoTokenExitsTwoAndSaysWhereToPutIt) {
    const Result result = run({"--dry-run", "--no-color"});
    EXPECT_EQ(result.status, 2);
    // The fixture has written no env file and the clean environment is given no token, so every
    // layer is empty. The message has to name the default path under this test's home.
    EXPECT_EQ(result.err, "✗ no driver token: export QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " +
                              defaultEnvFile() + " (chmod 600). Issue one in the UI.\n");

    // This file does not exist either; the hint must follow --env-file instead of repeating the
    // default path.
    const std::string other = home_ + "/elsewhere.env";
    const Result named = run({"--dry-run", "--no-color", "--env-file", other});
    EXPECT_EQ(named.status, 2);
    EXPECT_NE(named.err.find("put QBR_DRIVER_TOKEN=... in " + other + " (chmod 600)"), std::string::npos)
        << named.err;
}

TEST_F(QbrDriver, AnEnvFileOthersCanReadIsRefused) {
    // Mode 0644 lets group and others read the file. The token in it is well formed, so the mode
    // alone is the reason for the refusal.
    writeEnvFile("QBR_DRIVER_TOKEN=secret-token\n", 0644);
    const Result result = run({"--dry-run", "--no-color"}, {{"QBR_SERVER_URL", nowhere}});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err, "✗ " + defaultEnvFile() + " is readable by others — fix it first:  chmod 600 " +
                              defaultEnvFile() + "\n");

    // A folder with mode 0700 passes the check for being readable by others, so the run gets as
    // far as reading it and reports errno 21, EISDIR.
    const std::string folder = home_ + "/folder.env";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    const Result unreadable = run({"--dry-run", "--no-color", "--env-file", folder});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.err, "✗ OSError: [Errno 21] Is a directory: '" + folder + "'\n");
}

// The env file is read before the stop signals have a thread to take them: a FIFO in its place
// must not hold the host in open(), where only SIGKILL would end it, nor a huge file cost its size.
TEST_F(QbrDriver, AnEnvFileThatIsNoSmallRegularFileIsRefused) {
    const std::string fifo = home_ + "/fifo.env";
    // Mode 0600 keeps the permission check out of the way, so the refusal must come from the file
    // type. Were the driver to block in open() here, run() would give up after 60 seconds and
    // report -1.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = home_ + "/huge.env";
    writeEnvFile("", 0600, huge);
    // Extends the empty file to 512 << 20 = 536870912 bytes, or 512 MiB, without writing any data.
    // That is far above the 64 KiB limit named in the message, and cheap on file systems with
    // sparse files.
    ASSERT_EQ(::truncate(huge.c_str(), off_t{512} << 20), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {fifo, "✗ OSError: not a regular file: '" + fifo + "'\n"},
        {huge, "✗ OSError: larger than 64 KiB: '" + huge + "'\n"},
    };
    for (const auto& c : cases) {
        const Result result = run({"--dry-run", "--no-color", "--env-file", c.path}, {{"QBR_SERVER_URL", nowhere}});
        EXPECT_EQ(result.status, 2) << c.path;
        EXPECT_EQ(result.err, c.message);
    }
}

TEST_F(QbrDriver, ColourFollowsTheOptions) {
    // Both runs fail for want of a token, which gives them an error line to colour. The red escape
    // is 5 bytes: ESC, '[', '3', '1' and 'm'. The plain line starts with a 3-byte UTF-8 cross and
    // a space, hence 4 below.
    EXPECT_EQ(run({"--dry-run", "--color"}).err.substr(0, 5), "\x1b[31m");
    // Standard error is a pipe here, so without an option there is no colour.
    EXPECT_EQ(run({"--dry-run"}).err.substr(0, 4), "✗ ");
}

TEST_F(QbrDriver, ARefusedServerUrlExitsTwoBeforeAnyTraffic) {
    // The token is supplied so that its absence cannot be the cause of status 2; the message then
    // ties the refusal to the address.
    const Result result = run({"--dry-run", "--no-color", "--server", "http://192.168.1.5:8765"},
                              {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("http://192.168.1.5:8765 is plain http off loopback"), std::string::npos)
        << result.err;
}

// The order under test is option, then environment, then file. Layers that should lose name the
// unreachable server, so taking the URL from the wrong one fails the greeting and with it the
// status check.
TEST_F(QbrDriver, DryRunTakesEachSettingFromTheFirstLayerThatHasIt) {
    FakeServerProcess server;
    const std::string good = server.url();
    // Each tokenTail is the last four characters of the token that should win: "env-token-ENVT"
    // gives "ENVT". The tails differ between cases, so a greeting from an earlier case cannot
    // satisfy a later one. The "file alone" case also covers quoted values and CRLF line ends, and
    // the last one an empty variable counting as unset.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::map<std::string, std::string> environment;
        std::string envFile;
        std::string tokenTail;
    } cases[] = {
        {"option over environment and file", {"--server", good}, {{"QBR_SERVER_URL", nowhere}},
         "QBR_SERVER_URL=" + nowhere + "\nQBR_DRIVER_TOKEN=file-token-FILE\n", "FILE"},
        {"environment over file", {}, {{"QBR_SERVER_URL", good}, {"QBR_DRIVER_TOKEN", "env-token-ENVT"}},
         "QBR_SERVER_URL=" + nowhere + "\nQBR_DRIVER_TOKEN=file-token-FILE\n", "ENVT"},
        {"file alone", {}, {}, "QBR_SERVER_URL='" + good + "'\r\nQBR_DRIVER_TOKEN=\"file-token-ONLY\"\r\n", "ONLY"},
        {"empty environment falls through", {}, {{"QBR_SERVER_URL", ""}, {"QBR_DRIVER_TOKEN", ""}},
         "QBR_SERVER_URL=" + good + "\nQBR_DRIVER_TOKEN=file-token-FALL\n", "FALL"},
    };
    std::size_t greetings = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeEnvFile(c.envFile);
        // The executor is looked up even in a dry run, and a missing one ends it with 127, so a
        // command that exists is named.
        std::vector<std::string> args = {"--dry-run", "--no-color", "--exec", "true"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = run(args, c.environment);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.err.find("server   : " + good), std::string::npos) << result.err;
        // The driver shows only the tail of the token, behind an ellipsis.
        EXPECT_NE(result.err.find("token    : …" + c.tokenTail), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("! dry run — not serving jobs"), std::string::npos) << result.err;
        ++greetings;
        // Confirms at the receiving end which token was sent. The server is a separate process
        // whose output may arrive after the driver has exited, so this waits instead of reading
        // once.
        EXPECT_TRUE(server.process().waitForOut("token …" + c.tokenTail + "\n", 10)) << server.process().out();
    }
    EXPECT_EQ(greetings, std::size(cases));
}

TEST_F(QbrDriver, StartUpFailuresExitWithTheirCodes) {
    // The canned reply names the method, path, status and body. Both the 401 and its text come
    // back in the driver's message.
    FakeServerProcess revoked({"--reply", "GET /api/driver/hello 401 token revoked"});
    FakeServerProcess outdated({"--reply", "GET /api/driver/hello 426 upgrade"});
    // Gives normal replies, so in the cases that use it the failure comes from --exec alone.
    FakeServerProcess fine;
    struct Case {
        std::string server;
        std::vector<std::string> args;
        int status;
        // Searched for anywhere in standard error. The URLError entry stops after the colon,
        // leaving the system's wording of the connection failure open.
        std::string message;
    } cases[] = {
        {revoked.url(), {}, 3, "✗ token rejected: GET /api/driver/hello -> 401: token revoked\n"},
        {outdated.url(), {}, 6, "✗ GET /api/driver/hello -> 426: upgrade\n"},
        {fine.url(), {"--exec", "no-such-executor-here --x"}, 127, "✗ executor not found: no-such-executor-here\n"},
        {nowhere, {}, 1, "✗ GET /api/driver/hello -> URLError: "},
        {fine.url(), {"--exec", "'unclosed"}, 1, "✗ ValueError: No closing quotation\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--dry-run", "--no-color", "--exec", "true", "--server", c.server};
        // The case's own arguments go last, so a second --exec follows the default one and is
        // expected to win. The value is split into words as a shell would: only
        // "no-such-executor-here" is looked up, and an unclosed quote is an error.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result result = run(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
        EXPECT_EQ(result.status, c.status) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

TEST_F(QbrDriver, SigtermDuringAHeldGreetingExits130Promptly) {
    FakeServerProcess server({"--hold-hello"});
    auto driver = start({"--no-color", "--exec", "true", "--server", server.url()}, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    // The signal must not go out before the greeting has reached the server; otherwise it could
    // land earlier in the start-up and test something else.
    ASSERT_TRUE(server.process().waitForOut("hello from driver", 30)) << driver->err();

    const auto signalled = std::chrono::steady_clock::now();
    driver->signal(SIGTERM);
    // Waits longer than the 10 seconds allowed below, so a driver that stops late is reported as
    // slow and one that never stops as still running.
    const auto status = driver->wait(15);
    ASSERT_TRUE(status) << "still running after SIGTERM: " << driver->err();
    // The code is 130 for SIGTERM too, not the 128 + 15 = 143 that a shell would report for a
    // process killed by that signal.
    EXPECT_EQ(*status, 130) << driver->err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
    EXPECT_NE(driver->err().find("! stopping — killing jobs and closing their tabs"), std::string::npos);
}

// A browser job for the simulator, written into the test's home folder.
std::string writeJob(const std::string& home, const std::string& name, const std::string& program) {
    // The name ends in .js whatever the program is; the environment test stores a shell script
    // this way and runs it with /bin/sh.
    const std::string path = home + "/" + name + ".js";
    std::ofstream(path) << program;
    return path;
}

// The simulator as the executor, found through --path like a user's own install would be.
std::vector<std::string> simulatorArgs() {
    // The executor and its first argument travel as one --exec value, which the driver splits.
    // QBR_SOURCE_DIR points into the source tree, so the simulator is not taken from the build
    // folder.
    return {"--exec", "ego-browser-sim nodejs", "--path", std::string(QBR_SOURCE_DIR) + "/testkit"};
}

TEST_F(QbrDriver, SigintDuringALongPollExits130Promptly) {
    // Started without a job, so once the driver is up it has nothing to do but poll.
    FakeServerProcess server;
    std::vector<std::string> args = {"--no-color", "--server", server.url(), "--no-sweep"};
    const auto sim = simulatorArgs();
    args.insert(args.end(), sim.begin(), sim.end());
    auto driver = start(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    // This line marks the end of the start-up; a SIGINT sent sooner would interrupt the greeting
    // instead of a poll.
    ASSERT_TRUE(driver->waitForErr("job(s) at once — ctrl-c to stop", 30)) << driver->err();

    const auto signalled = std::chrono::steady_clock::now();
    driver->signal(SIGINT);
    const auto status = driver->wait(20);
    ASSERT_TRUE(status) << "still running after SIGINT: " << driver->err();
    EXPECT_EQ(*status, 130) << driver->err();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
}

TEST_F(QbrDriver, ServesJobsUntilTheBudgetIsSpent) {
    const std::string job = writeJob(home_, "hello", "cliLog('hello from the job'); cliLog('second line');");
    FakeServerProcess server({"--browser-job", job});
    // A budget of one job makes the driver end by itself with status 0, so run() can be used here
    // and no signal is needed.
    std::vector<std::string> args = {"--no-color", "--server", server.url(), "--serve-jobs", "1",
                                     "--poll-wait", "2", "--no-sweep"};
    const auto sim = simulatorArgs();
    args.insert(args.end(), sim.begin(), sim.end());
    const Result result = run(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(server.process().waitForOut("job 1 complete: exit code 0\n", 10)) << server.process().out();
    const std::string received = server.process().out();
    // The server puts "job 1 | " before each line of job output. Searching for both lines as one
    // string also proves their order and that nothing came between them.
    EXPECT_NE(received.find("job 1 | hello from the job\njob 1 | second line\n"), std::string::npos) << received;
}

// The state letter of /proc/<pid>/stat; absent once the process is gone and reaped.
std::optional<char> processState(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // Fails both when the process is gone and the file cannot be opened, and when nothing can be
    // read from it.
    if (!std::getline(file, text)) return std::nullopt;
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // In "42 (a) b) S 1" only the last ')' leads to the state, two characters further on: 'S'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// The job folders in the home folder's staging root.
std::vector<std::string> jobFolders(const std::string& home) {
    std::vector<std::string> found;
    const std::filesystem::path root = home + "/.cache/qbr";
    // directory_iterator throws on a folder that does not exist; a staging root that was never
    // created simply counts as having no jobs.
    if (!std::filesystem::exists(root)) return found;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        // Other entries in the staging root do not count as job folders.
        if (entry.path().filename().string().starts_with("qbr-")) found.push_back(entry.path().string());
    }
    return found;
}

// The pid that job 1 printed as "pid N" (the stand-in executor's own), once the server has it.
std::optional<pid_t> printedPid(FakeServerProcess& server) {
    const std::string marker = "job 1 | pid ";
    if (!server.process().waitForOut(marker, 30) || !server.process().waitForOut("\n", 1)) return std::nullopt;
    const std::string out = server.process().out();
    // stol stops at the first character that is not a digit, so "pid 4321" followed by a newline
    // and more output gives 4321.
    return static_cast<pid_t>(std::stol(out.substr(out.find(marker) + marker.size())));
}

// The state of a process that was killed: absent once gone, 'Z' as a zombie waiting for whoever
// inherited it. SIGKILL is delivered asynchronously, so it is given a few seconds to land.
std::optional<char> stateOnceKilled(pid_t pid) {
    auto state = processState(pid);
    // At most 250 rounds of 20 ms, about 5 seconds. A process that is still alive then has its
    // state returned, such as 'S', and the caller's check fails on it.
    for (int i = 0; i < 250 && state && *state != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state = processState(pid);
    }
    return state;
}

TEST_F(QbrDriver, AnEngineKilledOutrightTakesItsExecutorWithIt) {
    const std::string job = writeJob(home_, "lasting", "cliLog('pid ' + process.pid); await sleep(600000);");
    FakeServerProcess server({"--browser-job", job});
    std::vector<std::string> args = {"--no-color", "--server", server.url(), "--no-sweep"};
    const auto sim = simulatorArgs();
    args.insert(args.end(), sim.begin(), sim.end());
    auto driver = start(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    const auto executor = printedPid(server);
    ASSERT_TRUE(executor) << driver->err();
    // Without this check, an executor that had already died by itself would make the final check
    // pass for nothing.
    ASSERT_TRUE(processState(*executor)) << "the executor is not running";

    // SIGKILL cannot be caught, so the driver gets no chance to clean up; the executor's end must
    // not depend on any code of the driver running now.
    driver->signal(SIGKILL);
    ASSERT_TRUE(driver->wait(10));
    const auto state = stateOnceKilled(*executor);
    // The state is dereferenced only when the check fails, and it fails only when there is a
    // state.
    EXPECT_TRUE(!state || *state == 'Z') << "the executor outlived its engine: state " << *state;
}

TEST_F(QbrDriver, ASecondSigintKillsEveryJobAndExitsAtOnce) {
    // A job folder left by an earlier run that died: the start-up removes it.
    const std::string stale = home_ + "/.cache/qbr/qbr-St4le0";
    std::filesystem::create_directories(stale);
    std::ofstream(stale + "/cv.pdf") << "left behind";
    // The job shrugs off SIGTERM, so a plain stop would wait out the engine's kill grace.
    const std::string job =
        writeJob(home_, "stubborn", "ignoreTerm(); cliLog('pid ' + process.pid); await sleep(600000);");
    // The attachment gives the job a file that has to be staged on disk, and so a job folder whose
    // removal can be checked at the end.
    const std::string attachment = home_ + "/cv.pdf";
    std::ofstream(attachment) << "a file the job comes with";
    FakeServerProcess server({"--browser-job", job, "--attach", "cv.pdf=" + attachment});
    std::vector<std::string> args = {"--no-color", "--server", server.url(), "--no-sweep"};
    const auto sim = simulatorArgs();
    args.insert(args.end(), sim.begin(), sim.end());
    auto driver = start(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    const auto printed = printedPid(server);
    ASSERT_TRUE(printed) << driver->err();
    const pid_t executor = *printed;
    ASSERT_TRUE(processState(executor)) << "the executor is not running";
    EXPECT_FALSE(std::filesystem::exists(stale)) << driver->err();
    EXPECT_NE(driver->err().find("· removed 1 job folder(s) left by an earlier run"), std::string::npos)
        << driver->err();
    // Exactly one folder: the stale one would match the same prefix, so it must be gone while the
    // running job's own is there.
    ASSERT_EQ(jobFolders(home_).size(), 1u) << "the job's files are not staged";

    driver->signal(SIGINT);
    ASSERT_TRUE(driver->waitForErr("stopping — killing jobs and closing their tabs", 10)) << driver->err();
    // Shows that the first SIGINT alone does not end the driver at once. Without it, the quick
    // exit below could be credited to the second signal by mistake.
    EXPECT_FALSE(driver->wait(0.5)) << "the stop did not wait for the stubborn job: " << driver->err();

    const auto forced = std::chrono::steady_clock::now();
    driver->signal(SIGINT);
    const auto status = driver->wait(10);
    ASSERT_TRUE(status) << driver->err();
    EXPECT_EQ(*status, 130);
    // Well inside the 10-second wait above: the second signal must cut the kill grace short, not
    // merely end the driver some time later.
    EXPECT_LT(std::chrono::steady_clock::now() - forced, std::chrono::seconds(3));
    EXPECT_NE(driver->err().find("! stopping at once — killing every job"), std::string::npos) << driver->err();
    // Even the forced way out has to delete the staged files before the driver exits, since this
    // looks only once.
    EXPECT_EQ(jobFolders(home_), std::vector<std::string>{}) << "the forced stop left the job's files";
    // The executor may still be on its way out when the driver has exited.
    const auto state = stateOnceKilled(executor);
    EXPECT_TRUE(!state || *state == 'Z') << "the executor survived: state " << *state;
}

// Job 1 of a server started with --report-polls: prints its pid, then runs until the file `go`
// exists, then prints "finished".
std::string gatedJob(const std::string& home, const std::string& go) {
    // The path is pasted into a single-quoted JavaScript string, so it must not contain a quote or
    // a backslash.
    return writeJob(home, "gated",
                    "cliLog('pid ' + process.pid); const fs = require('fs');"
                    " while (!fs.existsSync('" + go + "')) await sleep(20); cliLog('finished');");
}

TEST_F(QbrDriver, SigquitDrainsTheRunningJobThenExitsZero) {
    const std::string go = home_ + "/go";
    FakeServerProcess server({"--browser-job", gatedJob(home_, go), "--report-polls"});
    std::vector<std::string> args = {"--no-color", "--server", server.url()};
    const auto sim = simulatorArgs();
    args.insert(args.end(), sim.begin(), sim.end());
    auto driver = start(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
    // From here on the job is known to be running, and it cannot finish before the go file exists.
    ASSERT_TRUE(printedPid(server)) << driver->err();
    // The poll that goes out while the job runs is held at the server when the drain comes.
    ASSERT_TRUE(server.process().waitForOut("poll /api/driver/poll?wait=3&busy=", 30)) << server.process().out();

    driver->signal(SIGQUIT);
    ASSERT_TRUE(driver->waitForErr("draining — taking no new jobs", 10)) << driver->err();
    // Marks how much the server had printed once the drain was announced. Polls sent earlier, such
    // as the one awaited above, lie before this point and are not counted against the drain.
    const std::size_t seen = server.process().out().size();
    // The job is still held at its gate, so a driver that exited now would have abandoned it.
    EXPECT_FALSE(driver->wait(0.3)) << "the drain did not wait for the job: " << driver->err();
    // Creating the file is what releases the job; its content is never read.
    std::ofstream(go).put('\n');

    const auto status = driver->wait(30);
    ASSERT_TRUE(status) << driver->err();
    EXPECT_EQ(*status, 0) << driver->err();
    EXPECT_NE(driver->err().find("drained"), std::string::npos) << driver->err();
    // The completion must be seen before the output is copied, or the "finished" line could be
    // missing from the copy.
    ASSERT_TRUE(server.process().waitForOut("job 1 complete: exit code 0\n", 10)) << server.process().out();
    const std::string after = server.process().out().substr(seen);
    EXPECT_NE(after.find("job 1 | finished\n"), std::string::npos) << after;
    // Searches only the text after the mark, so a match would be a poll sent once the driver was
    // already draining.
    EXPECT_EQ(after.find("poll "), std::string::npos) << "polled after the drain:\n" << after;
}

TEST_F(QbrDriver, AStopSignalDuringADrainStopsAtOnce) {
    // Each round has its own server and driver, so the first signal's run leaves no output that
    // the second could match.
    for (const int stop : {SIGTERM, SIGINT}) {
        // The file "never" is not created, so the job can end only by being killed, and a drain
        // left to itself would not finish.
        FakeServerProcess server({"--browser-job", gatedJob(home_, home_ + "/never")});
        std::vector<std::string> args = {"--no-color", "--server", server.url(), "--no-sweep"};
        const auto sim = simulatorArgs();
        args.insert(args.end(), sim.begin(), sim.end());
        auto driver = start(args, {{"QBR_DRIVER_TOKEN", "tok-1234"}});
        ASSERT_TRUE(printedPid(server)) << driver->err();
        driver->signal(SIGQUIT);
        ASSERT_TRUE(driver->waitForErr("draining — taking no new jobs", 10)) << driver->err();

        const auto signalled = std::chrono::steady_clock::now();
        driver->signal(stop);
        const auto status = driver->wait(20);
        ASSERT_TRUE(status) << driver->err();
        EXPECT_EQ(*status, 130) << driver->err();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10));
        // The negative code stands for death by signal 15, SIGTERM. It is the same in both rounds:
        // the job is terminated that way even when the driver itself received SIGINT.
        EXPECT_TRUE(server.process().waitForOut("job 1 complete: exit code -15", 10)) << server.process().out();
        // "draining" does not contain "drained", so the earlier message cannot match; the search
        // finds only a claim that the drain was completed.
        EXPECT_EQ(driver->err().find("drained"), std::string::npos) << driver->err();
    }
}

// A job runs as the same user as its host and may read the host's /proc/<pid>/environ, which
// shows the environment as the host started: the secrets handed to the host there are gone from
// it by the time any job runs (and a host not running as root cannot be read at all).
TEST_F(QbrDriver, AJobCannotReadTheSecretsFromItsHostsEnvironment) {
    const std::string token = "tok-secret-7f3a9c1e";
    const std::string key = "sk-secret-5b2d8e40";
    // The entries in environ are separated by NUL bytes; tr turns them into newlines so that each
    // variable becomes an output line of its own. $PPID is the shell's parent process. If the file
    // cannot be opened, "unreadable" is printed instead, and the last echo runs either way.
    const std::string job = writeJob(home_, "environ",
                                     "tr '\\000' '\\n' < /proc/$PPID/environ || echo unreadable\necho end of environ\n");
    FakeServerProcess server({"--browser-job", job});
    const Result result = run({"--no-color", "--server", server.url(), "--serve-jobs", "1", "--poll-wait", "2",
                               "--no-sweep", "--exec", "/bin/sh"},
                              {{"QBR_DRIVER_TOKEN", token}, {"QBR_LLM_API_KEY", key}});
    EXPECT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(server.process().waitForOut("job 1 complete: exit code 0\n", 10)) << server.process().out();
    const std::string received = server.process().out();
    // Proves that the script ran to its end, without which the absence of the secrets below would
    // mean nothing.
    ASSERT_NE(received.find("job 1 | end of environ\n"), std::string::npos) << received;
    EXPECT_EQ(received.find(token), std::string::npos) << received;
    EXPECT_EQ(received.find(key), std::string::npos) << received;
    // Both values contain this word, so a partly wiped secret that still shows it is caught as
    // well.
    EXPECT_EQ(received.find("secret"), std::string::npos) << received;
    if (::geteuid() == 0) {
        // Root reads any process: what it reads is the host's environment, the rest of it intact.
        EXPECT_NE(received.find("job 1 | HOME=" + home_ + "\n"), std::string::npos) << received;
    } else {
        EXPECT_NE(received.find("job 1 | unreadable\n"), std::string::npos) << received;
        // An ordinary user has just covered the normal case, and the rest needs root to change to
        // another user.
        return;
    }

    // As root the job above reads anything; the same job as an ordinary user, the host's own, is
    // what every install runs.
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing: the job ran as root only";
    // The fixture's home was created by root, so the unprivileged run gets a folder of its own.
    const testkit::TempDir nobodyHome("qbr-driver-nobody");
    // The ids must match those given to setpriv below, so that the driver owns its home and can
    // write there.
    ASSERT_EQ(::chown(nobodyHome.path().c_str(), 65534, 65534), 0);
    // A second server keeps the two runs apart: its output holds nothing that the root run
    // printed.
    FakeServerProcess nobodyServer({"--browser-job", job});
    auto env = cleanEnvironment(nobodyHome.path().string());
    env["QBR_DRIVER_TOKEN"] = token;
    env["QBR_LLM_API_KEY"] = key;
    // Built directly instead of through start(), which always puts the driver first on the command
    // line. setpriv drops the ids and the extra groups, then replaces itself with the driver, so
    // the pid and the environment under test are the driver's.
    TestProcess driver({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", driverPath,
                        "--no-color", "--server", nobodyServer.url(), "--serve-jobs", "1", "--poll-wait", "2",
                        "--no-sweep", "--exec", "/bin/sh"},
                       env);
    // wait() gives an empty optional on a timeout, which does not equal 0, so a hang fails here as
    // well.
    EXPECT_EQ(driver.wait(60), 0) << driver.err();
    ASSERT_TRUE(nobodyServer.process().waitForOut("job 1 complete: exit code 0\n", 10)) << nobodyServer.process().out();
    const std::string asNobody = nobodyServer.process().out();
    ASSERT_NE(asNobody.find("job 1 | end of environ\n"), std::string::npos) << asNobody;
    EXPECT_EQ(asNobody.find("secret"), std::string::npos) << asNobody;
    // The host cannot be inspected by its own user's processes, so its environment stays closed.
    EXPECT_NE(asNobody.find("job 1 | unreadable\n"), std::string::npos) << asNobody;
}

}  // namespace
}  // namespace qbr
