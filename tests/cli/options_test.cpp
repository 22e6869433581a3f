/*
 * Checks the command line parser: the Options that good argument lists give, the exact message for
 * bad ones, and the help and version texts. A good line is compared with a complete Options value,
 * so a field changed by accident fails just like one left unset. A bad line must throw UsageError,
 * and its text is part of what is tested, so rewording a message means changing its row here.
 */
#include "options.h"

#include "base/constants.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qbr {
namespace {

using Args = std::vector<std::string>;

// Builds an expected value from the defaults plus one change, so a row states only what its
// arguments alter. The row without arguments expects the plain defaults.
Options with(const std::function<void(Options&)>& change) {
    Options options;
    change(options);
    return options;
}

// A repeated option takes its last value, as with --server a --server b, while --path collects its
// values in order and keeps duplicates.
TEST(CliOptions, EachOptionSetsItsField) {
    struct Case {
        Args args;
        // Seconds may be written with an exponent: .5e2 is 0.5 times 100, or 50. The rows with 1,
        // 86400, 600 and 2592000 (30 days) lie exactly on a limit and must be accepted; the next
        // test steps just past these limits.
        Options expected;
    } cases[] = {
        {{}, Options{}},
        {{"--server", "https://qbr.example"}, with([](Options& o) { o.server = "https://qbr.example"; })},
        {{"--server=https://a/b=c"}, with([](Options& o) { o.server = "https://a/b=c"; })},
        {{"--exec", "ego-browser nodejs --x 'a b'"},
         with([](Options& o) { o.execCommand = "ego-browser nodejs --x 'a b'"; })},
        {{"--exec="}, with([](Options& o) { o.execCommand = ""; })},
        {{"--path", "/a", "--path=/b", "--path", "/a"},
         with([](Options& o) { o.extraPathDirs = {"/a", "/b", "/a"}; })},
        {{"--poll-wait", "2.5"}, with([](Options& o) { o.pollWait = 2.5; })},
        {{"--poll-wait=0"}, with([](Options& o) { o.pollWait = 0.0; })},
        {{"--max-jobs", "0"}, with([](Options& o) { o.maxJobs = 0; })},
        {{"--max-jobs", "4"}, with([](Options& o) { o.maxJobs = 4; })},
        {{"--max-llm-jobs", "1000"}, with([](Options& o) { o.maxLLMJobs = 1000; })},
        {{"--serve-jobs=12"}, with([](Options& o) { o.serveJobs = 12; })},
        {{"--idle-exit", "90"}, with([](Options& o) { o.idleExit = 90.0; })},
        {{"--idle-close", "1e3"}, with([](Options& o) { o.idleClose = 1000.0; })},
        {{"--reap-interval", ".5e2"}, with([](Options& o) { o.reapInterval = 50.0; })},
        {{"--reap-interval", "10"}, with([](Options& o) { o.reapInterval = 10.0; })},
        {{"--reap-interval", "1"}, with([](Options& o) { o.reapInterval = 1.0; })},
        {{"--reap-interval", "86400"}, with([](Options& o) { o.reapInterval = 86400.0; })},
        {{"--poll-wait", "600"}, with([](Options& o) { o.pollWait = 600.0; })},
        {{"--idle-exit", "2592000"}, with([](Options& o) { o.idleExit = 2592000.0; })},
        {{"--sweep-all"}, with([](Options& o) { o.sweepAll = true; })},
        {{"--no-sweep"}, with([](Options& o) { o.noSweep = true; })},
        {{"--insecure"}, with([](Options& o) { o.insecure = true; })},
        {{"--ca-cert", "/etc/qbr/ca.pem"}, with([](Options& o) { o.caCertPath = "/etc/qbr/ca.pem"; })},
        {{"--dry-run"}, with([](Options& o) { o.dryRun = true; })},
        {{"--check-llm"}, with([](Options& o) { o.checkLLM = true; })},
        {{"--llm-base", "https://llm.example/v1"}, with([](Options& o) { o.llmBase = "https://llm.example/v1"; })},
        {{"--client", "qbr-driver/test"}, with([](Options& o) { o.clientHeader = "qbr-driver/test"; })},
        {{"--env-file", "/tmp/d.env"}, with([](Options& o) { o.envFile = "/tmp/d.env"; })},
        {{"--max-download-bytes", "1048576"}, with([](Options& o) { o.maxDownloadBytes = 1048576; })},
        {{"--color"}, with([](Options& o) { o.color = true; })},
        {{"--no-color"}, with([](Options& o) { o.color = false; })},
        {{"--no-color", "--color"}, with([](Options& o) { o.color = true; })},
        {{"--version"}, with([](Options& o) { o.version = true; })},
        {{"--help"}, with([](Options& o) { o.help = true; })},
        {{"-h"}, with([](Options& o) { o.help = true; })},
        {{"--server", "--dry-run"}, with([](Options& o) { o.server = "--dry-run"; })},
        {{"--server", "a", "--server", "b"}, with([](Options& o) { o.server = "b"; })},
        {{"--dry-run", "--insecure", "--max-jobs", "2", "--sweep-all"}, with([](Options& o) {
             // The 2 belongs to --max-jobs, and parsing goes on with --sweep-all as an option
             // after it.
             o.dryRun = true;
             o.insecure = true;
             o.maxJobs = 2;
             o.sweepAll = true;
         })},
    };
    for (const auto& c : cases) {
        // The rows have no label, so the joined arguments identify the one that failed.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(parseOptions(c.args), c.expected) << line;
    }
}

TEST(CliOptions, BadCommandLinesNameTheOption) {
    // Asked for at run time because the token and key messages quote this path.
    const std::string envFile = DriverConstants::envFile();
    // The form of a value is checked before the option's own limits, which decides the message.
    // For --max-llm-jobs, -1 is no whole number of 0 or more, while 0 passes that step and then
    // fails the minimum of 1. For --reap-interval, 0 is refused as not above 0, but 0.05 passes
    // and fails the minimum of 1 second.
    struct Case {
        // Overflow counts as a malformed value. The twenty nines exceed even the largest 64-bit
        // number, about 1.8e19, and 1e999 exceeds what a double can hold, so both get the
        // "expected" message. 1e10 is an ordinary number and gets the "at most" message instead.
        Args args;
        // An unknown option is named without its value, and names are not completed: --max-job is
        // not taken for --max-jobs. The messages for --token and --llm-key do not repeat the
        // value, so a secret typed by mistake is not printed again.
        std::string message;
    } cases[] = {
        {{"--max-jobs", "two"}, "--max-jobs: expected a whole number of 0 or more, got 'two'"},
        {{"--max-jobs", "-1"}, "--max-jobs: expected a whole number of 0 or more, got '-1'"},
        {{"--serve-jobs="}, "--serve-jobs: expected a whole number of 0 or more, got ''"},
        {{"--serve-jobs", "1.5"}, "--serve-jobs: expected a whole number of 0 or more, got '1.5'"},
        {{"--serve-jobs", "99999999999999999999"},
         "--serve-jobs: expected a whole number of 0 or more, got '99999999999999999999'"},
        {{"--poll-wait", "soon"}, "--poll-wait: expected a number of seconds of 0 or more, got 'soon'"},
        {{"--poll-wait", "-3"}, "--poll-wait: expected a number of seconds of 0 or more, got '-3'"},
        {{"--idle-exit", "inf"}, "--idle-exit: expected a number of seconds of 0 or more, got 'inf'"},
        {{"--idle-close", "nan"}, "--idle-close: expected a number of seconds of 0 or more, got 'nan'"},
        {{"--idle-close", "1e999"}, "--idle-close: expected a number of seconds of 0 or more, got '1e999'"},
        {{"--idle-exit", "5s"}, "--idle-exit: expected a number of seconds of 0 or more, got '5s'"},
        {{"--reap-interval", "0"}, "--reap-interval: expected a number of seconds above 0, got '0'"},
        // A bound of no LLM jobs would stop every poll.
        {{"--max-llm-jobs", "0"}, "--max-llm-jobs: expected a whole number of 1 or more, got '0'"},
        {{"--max-llm-jobs", "-1"}, "--max-llm-jobs: expected a whole number of 0 or more, got '-1'"},
        // Values a duration cannot sensibly take are refused, not saturated or wrapped.
        {{"--poll-wait", "1e10"}, "--poll-wait: at most 600 seconds, got '1e10'"},
        {{"--poll-wait=600.5"}, "--poll-wait: at most 600 seconds, got '600.5'"},
        {{"--reap-interval", "1e10"}, "--reap-interval: at most 86400 seconds, got '1e10'"},
        {{"--reap-interval", "0.05"}, "--reap-interval: at least 1 seconds, got '0.05'"},
        {{"--idle-exit", "1e10"}, "--idle-exit: at most 2592000 seconds, got '1e10'"},
        {{"--idle-close", "2592001"}, "--idle-close: at most 2592000 seconds, got '2592001'"},
        {{"--max-download-bytes", "0"}, "--max-download-bytes: at least 1 byte, got '0'"},
        {{"--max-download-bytes", "1G"}, "--max-download-bytes: expected a whole number of 0 or more, got '1G'"},
        {{"--server"}, "--server needs a value"},
        {{"--dry-run=yes"}, "--dry-run takes no value"},
        {{"--frobnicate"}, "unknown option '--frobnicate'"},
        {{"--max-job=2"}, "unknown option '--max-job'"},
        {{"serve"}, "unexpected argument 'serve'"},
        {{"-"}, "unexpected argument '-'"},
        {{"--token", "abc"},
         "--token: the driver token is never an option (a command line is visible to every user); export "
         "QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " +
             envFile + " (chmod 600)"},
        {{"--llm-key=sk-1"},
         "--llm-key: the LLM key is never an option (a command line is visible to every user); export "
         "QBR_LLM_API_KEY, or put QBR_LLM_API_KEY=... in " +
             envFile + " (chmod 600)"},
    };
    for (const auto& c : cases) {
        // A try block instead of EXPECT_THROW, because the message is compared too. ADD_FAILURE is
        // reached only when parseOptions() returns, that is, when it accepted the bad line.
        try {
            parseOptions(c.args);
            ADD_FAILURE() << "accepted " << c.message;
        } catch (const UsageError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// Options are searched for together with their placeholder, such as "--max-jobs N", so the help
// must also show which ones take a value. The list is kept by hand: a new option needs its entry
// here as well as in the usage text.
TEST(CliOptions, HelpNamesEveryOptionAndVersionTheProtocol) {
    const std::string help = usageText();
    for (const char* option :
         {"--server URL", "--exec COMMAND", "--path DIR", "--poll-wait SECONDS", "--max-jobs N", "--max-llm-jobs N", "--serve-jobs N",
          "--idle-exit SECONDS", "--idle-close SECONDS", "--reap-interval SECONDS", "--sweep-all", "--no-sweep",
          "--insecure", "--ca-cert PATH", "--dry-run", "--check-llm", "--llm-base URL", "--client TEXT",
          "--env-file PATH", "--max-download-bytes N", "--color, --no-color", "--version", "--help", "QBR_DRIVER_TOKEN", "QBR_LLM_API_KEY",
          "QBR_SERVER_URL", "QBR_LLM_BASE_URL", "chmod 600", "127 executor not found"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // Compared whole, including the final newline, so a new driver version or protocol number has
    // to be changed here too.
    EXPECT_EQ(versionText(), "qbr-driver 2026.09.04 (driver protocol 2)\n");
}

}  // namespace
}  // namespace qbr
