/*
 * Runs the browser wrapper against real child processes and checks exit status, returned lines,
 * sent scripts and log entries. In the first group a shell program plays the executor and, where a
 * test must see the script, saves it in a temporary directory named by the variable DIR. The
 * second group repeats listing and closing against a simulator whose spaces live in a JSON file,
 * so the effect of a close shows in the next listing. Where a test waits for a time limit to run
 * out, the limit is a fraction of a second.
 */
#include "browser/browser.h"

#include "fast_timings.h"
#include "memory_log.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qbr {
namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using testkit::MemoryLog;

// A stand-in executor: a shell script that gets the maintenance script on standard input.
struct ShellBrowser {
    // Stays above browser: members are initialised in declaration order, and the constructor
    // passes this log on to browser.
    std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
    Browser browser;
    ShellBrowser(const std::string& executor, double timeout = 10.0,
                 std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}})
        : browser("/bin/sh", {"sh", "-c", executor}, std::move(env), timeout, log, testkit::fastTimings()) {}
};

// A file that cannot be opened gives an empty string, not an error. overlapsClosing relies on
// this, since its log file exists only after an overlap.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

struct TempDir {
    std::string path;
    TempDir() {
        char name[] = "/tmp/qbr-browser-XXXXXX";
        path = ::mkdtemp(name);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Browser, ScriptsAreTheExpectedJavaScript) {
    EXPECT_STREQ(Browser::LIST_JS,
                 "const spaces = await listTaskSpaces()\ncliLog('__SPACES__' + JSON.stringify(spaces || []))\n");
    EXPECT_EQ(Browser::closeScript("co-sweep-1"),
              "await completeTaskSpace(\"co-sweep-1\", { keep: false })\ncliLog('closed')\n");
    // The name goes in as an ASCII JSON literal: the apostrophe stays, the double quotes and the
    // backslash get a backslash in front, and the accented letter becomes the six characters of
    // its escape.
    EXPECT_EQ(Browser::closeScript("it's \"q\"\\\u00e9"),
              "await completeTaskSpace(\"it's \\\"q\\\"\\\\\\u00e9\", { keep: false })\ncliLog('closed')\n");
}

TEST(Browser, ParsesTheListingAfterTheMarker) {
    // In the first case two lines carry the marker and c is not in the result: the first marked
    // line decides. Bad JSON, a value that is not an array and words after the array give an empty
    // list, not an exception.
    struct Case { Lines lines; std::vector<std::string> names; } cases[] = {
        {{"warming up", "__SPACES__[{\"name\": \"u1-a\"}, {\"name\": \"b\"}]", "__SPACES__[{\"name\": \"c\"}]"},
         {"u1-a", "b"}},
        {{"log: __SPACES__ [{\"name\": \"x\"}] "}, {"x"}},               // text around the marker and the JSON
        {{"__SPACES__[{\"name\": \"a\"}, 5, \"s\", null, [1]]"}, {"a"}}, // only objects count
        {{"__SPACES__[{\"name\": "}, {}},                                // invalid JSON
        {{"__SPACES__{\"name\": \"a\"}"}, {}},                           // not an array
        {{"__SPACES__"}, {}},
        {{"__SPACES__[] trailing"}, {}},
        {{"__SPACES__[]"}, {}},
        {{"no marker", "[{\"name\": \"a\"}]"}, {}},
        {{"__SPACES____SPACES__[]"}, {}},                                // text after the first marker only
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& space : Browser::parseListing(c.lines)) names.push_back(space.value("name", "?"));
        EXPECT_EQ(names, c.names) << ::testing::PrintToString(c.lines);
    }
}

TEST(Browser, RunGivesStatusAndStandardOutputBeforeStandardError) {
    ShellBrowser b("cat >/dev/null; echo e1 >&2; echo o1; echo e2 >&2; echo o2; exit 3");
    const auto result = b.browser.run("x");
    EXPECT_EQ(result.code, 3);
    EXPECT_EQ(result.lines, (Lines{"o1", "o2", "e1", "e2"}));
}

TEST(Browser, ListSpacesRunsTheListingScriptAndIgnoresItsExitCode) {
    TempDir dir;
    ShellBrowser b("cat > \"$DIR/script\"; echo starting; echo '__SPACES__[{\"name\": \"apply-1\", \"tabs\": 2}]'; exit 9",
                   10.0, {{"PATH", "/usr/bin:/bin"}, {"DIR", dir.path}});
    const auto spaces = b.browser.listSpaces();
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(spaces[0], nlohmann::json({{"name", "apply-1"}, {"tabs", 2}}));
    EXPECT_EQ(readFile(dir.path + "/script"), Browser::LIST_JS);
}

TEST(Browser, CloseSpacePassesTheNameAsAJsonLiteralAndLogsTheOutcome) {
    TempDir dir;
    ShellBrowser b("cat > \"$DIR/script\"; echo closed", 10.0, {{"PATH", "/usr/bin:/bin"}, {"DIR", dir.path}});
    EXPECT_TRUE(b.browser.closeSpace("agent-\"7\""));
    EXPECT_EQ(readFile(dir.path + "/script"), Browser::closeScript("agent-\"7\""));
    EXPECT_EQ(b.log->entries(), (std::vector<MemoryLog::Entry>{{"info", "space 'agent-\"7\"': close -> exit 0"}}));
}

TEST(Browser, FailedCloseLogsAWarningAndReturnsFalse) {
    ShellBrowser b("cat >/dev/null; exit 1");
    EXPECT_FALSE(b.browser.closeSpace("apply-2"));
    EXPECT_EQ(b.log->entries(), (std::vector<MemoryLog::Entry>{{"warn", "space 'apply-2': close -> exit 1"}}));
}

TEST(Browser, MissingExecutorGives127WithItsErrorText) {
    auto log = std::make_shared<MemoryLog>();
    Browser browser("/nonexistent/ego-browser", {"ego-browser", "nodejs"}, {}, 5.0, log, testkit::fastTimings());
    const auto result = browser.run(Browser::LIST_JS);
    EXPECT_EQ(result.code, 127);
    EXPECT_EQ(result.lines, (Lines{"[Errno 2] No such file or directory: '/nonexistent/ego-browser'"}));
    EXPECT_TRUE(browser.listSpaces().empty());
    EXPECT_FALSE(browser.closeSpace("u1-x"));
    EXPECT_EQ(log->texts("warn"), (Lines{"space 'u1-x': close -> exit 127"}));
}

TEST(Browser, HangingScriptIsStoppedAtTheTimeLimit) {
    // Also when the script is larger than the executor's input pipe holds and it never reads it.
    for (const std::string& script : {std::string("x"), std::string(4 << 20, 'x')}) {
        // exec turns the shell into sleep, so the process to be stopped is the direct child. The
        // word partial is printed before the sleep, yet a timed-out run gives back no lines.
        ShellBrowser b("echo partial; exec sleep 30", 0.3);
        const auto start = Clock::now();
        const auto result = b.browser.run(script);
        EXPECT_EQ(result.code, 124) << script.size();
        EXPECT_TRUE(result.lines.empty()) << script.size();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(10)) << script.size();
    }
}

TEST(Browser, ScriptIgnoringSIGTERMIsKilled) {
    // The loop's short sleeps inherit the ignored signal too, so SIGTERM ends nothing here and the
    // run can finish only through SIGKILL.
    ShellBrowser b("trap '' TERM; while :; do sleep 0.01; done", 0.2);
    EXPECT_EQ(b.browser.run("x").code, 124);
}

// The script ends, but something it started keeps its output open: that counts as a time-out, and
// the leftover goes with the group.
TEST(Browser, LeftoverHoldingThePipesIsKilledWithTheGroup) {
    TempDir dir;
    // The background sleep inherits standard output and error from the shell, which exits right
    // after printing done; the pipes therefore stay open past the 0.3 second limit. $! is the pid
    // of that sleep, saved so that the test can look for it afterwards.
    ShellBrowser b("sleep 30 & echo $! > \"$DIR/pid\"; echo done", 0.3, {{"PATH", "/usr/bin:/bin"}, {"DIR", dir.path}});
    const auto result = b.browser.run("x");
    EXPECT_EQ(result.code, 124);
    EXPECT_TRUE(result.lines.empty());
    const pid_t leftover = std::stoi(readFile(dir.path + "/pid"));
    bool gone = false;
    // Waits up to 200 x 10 ms, about two seconds, since a killed process may take a moment to
    // vanish. A zombie, state Z after the closing bracket of the command name, counts as gone: it
    // is dead and just not yet reaped by its new parent.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::ifstream stat("/proc/" + std::to_string(leftover) + "/stat");
        std::string text;
        gone = !std::getline(stat, text) || text.find(") Z") != std::string::npos;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// Closing scripts take a lock directory while they run: one that finds it taken has overlapped
// another close.
constexpr const char* overlapDetector =
    "cat >/dev/null; if mkdir \"$DIR/busy\" 2>/dev/null; then sleep 0.15; rmdir \"$DIR/busy\"; "
    "else echo overlap >> \"$DIR/log\"; sleep 0.15; fi";

// Counts the closes that found another one running. mkdir either creates the directory or fails,
// in one step, so two scripts cannot both take it.
int overlapsClosing(const std::vector<std::string>& names) {
    TempDir dir;
    ShellBrowser b(overlapDetector, 10.0, {{"PATH", "/usr/bin:/bin"}, {"DIR", dir.path}});
    std::vector<std::thread> threads;
    for (const auto& name : names) threads.emplace_back([&, name] { b.browser.closeSpace(name); });
    for (auto& t : threads) t.join();
    const std::string log = readFile(dir.path + "/log");
    int count = 0;
    for (std::size_t at = 0; (at = log.find("overlap", at)) != std::string::npos; ++at) ++count;
    return count;
}

TEST(Browser, ClosesOfTheSameSpaceNeverOverlap) {
    EXPECT_EQ(overlapsClosing({"u1-a", "u1-a", "u1-a"}), 0);
}

TEST(Browser, ClosesOfDifferentSpacesRunAtOnce) {
    // Just more than zero, because the count depends on timing: when three scripts start together
    // one gets the directory and two report, but a late one may find it free again.
    EXPECT_GT(overlapsClosing({"u1-a", "u1-b", "u1-c"}), 0);
}

}  // namespace
}  // namespace qbr

namespace qbr {
namespace {

// The same operations against the executor simulator, which keeps its spaces in a state file.
class BrowserWithSimulator : public ::testing::Test {
protected:
    // The initialisers read dir, state and log, so those three must stay declared above browser,
    // and dir above state.
    BrowserWithSimulator()
        : state(dir.path + "/state.json"),
          browser(std::string(QBR_TESTKIT_DIR) + "/ego-browser-sim", {"ego-browser-sim", "nodejs"},
                  {{"PATH", "/usr/bin:/bin"}, {"EGO_SIM_STATE", state}}, 30.0, log, testkit::fastTimings()) {}

    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the simulator reads it.
    void writeState(const nlohmann::json& spaces) { std::ofstream(state) << nlohmann::json{{"spaces", spaces}}; }
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const auto& space : browser.listSpaces()) out.push_back(space.at("name"));
        return out;
    }

    TempDir dir;
    std::string state;
    std::shared_ptr<MemoryLog> log = std::make_shared<MemoryLog>();
    Browser browser;
};

TEST_F(BrowserWithSimulator, ListsAndClosesSpaces) {
    writeState({{{"name", "u1-a"}, {"url", "https://x"}}, {{"name", "it's \"odd\" \\ \u00e9"}}, {{"name", "keep"}}});
    const auto spaces = browser.listSpaces();
    ASSERT_EQ(spaces.size(), 3u);
    EXPECT_EQ(spaces[0], nlohmann::json({{"name", "u1-a"}, {"url", "https://x"}}));

    EXPECT_TRUE(browser.closeSpace("it's \"odd\" \\ \u00e9"));
    EXPECT_TRUE(browser.closeSpace("u1-a"));
    EXPECT_EQ(names(), (std::vector<std::string>{"keep"}));
    // With both kinds of quote in the name, the log keeps single quotes and escapes the
    // apostrophe; the backslash is doubled and the accented letter stays as it is.
    EXPECT_EQ(log->texts("info"), (Lines{"space 'it\\'s \"odd\" \\\\ \u00e9': close -> exit 0", "space 'u1-a': close -> exit 0"}));
}

TEST_F(BrowserWithSimulator, NoStateMeansNoSpaces) {
    EXPECT_TRUE(browser.listSpaces().empty());
}

TEST_F(BrowserWithSimulator, ScriptErrorsExitWithOneAndTheErrorOnStandardError) {
    const auto result = browser.run("print('before'); throw new Error('boom')");
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.lines, (Lines{"before", "Error: boom"}));
    EXPECT_EQ(browser.run("await sleep(1); fail(9, 'nine')").code, 9);
    EXPECT_EQ(browser.run("this is not JavaScript").code, 1);
}

}  // namespace
}  // namespace qbr
