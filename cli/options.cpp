/*
 * Turns the argument list into an Options value and supplies the help and version texts.
 * parseOptions splits each argument into a name and a possible value, refuses the names that would
 * carry a secret, then finds the name's rule in a static table; the rule's handler parses the
 * value and stores it. Bad input leaves as a UsageError, so a caller never receives half-filled
 * Options. --help and --version merely set a field: the rest of the line is still parsed, and a
 * mistake after them still throws.
 */
#include "options.h"

#include "base/constants.h"
#include "generated/protocol.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

namespace qbr {

namespace {

std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// Accepts plain decimal digits that fit in 64 signed bits and names the option in the error.
// Leading zeros are harmless: "007" gives 7.
std::int64_t parseCount(std::string_view option, const std::string& text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    // from_chars would accept a minus sign for a signed type, so "-5" is refused here by its
    // characters. Overflow is the other way round: "9223372036854775808" is all digits, and only
    // the error code catches it.
    const bool digitsOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || error != std::errc() || rest != end) {
        throw UsageError(std::string(option) + ": expected a whole number of 0 or more, got " + quoted(text));
    }
    return value;
}

// A count where 0 makes no sense (a bound of no LLM jobs would stop all polling).
std::int64_t parsePositiveCount(std::string_view option, const std::string& text) {
    const std::int64_t value = parseCount(option, text);
    // The test is on the parsed value, so "00" is refused like "0".
    if (value == 0) throw UsageError(std::string(option) + ": expected a whole number of 1 or more, got " + quoted(text));
    return value;
}

// The range a duration option accepts, in seconds. Beyond it a value is a mistake rather than a
// wish: a long-poll of an hour outlives every proxy, and the engine's reaper pauses are bounded
// the same way when the server sets them.
struct SecondsRange {
    bool positive = false;  // whether 0 itself is refused
    double least = 0;       // the smallest value above 0 that is accepted
    // The bound itself is accepted: a poll wait of 600 passes, 600.5 does not.
    double most = 0;
};

constexpr double kDay = 86400.0;
constexpr SecondsRange kPollWait{false, 0, 600};
constexpr SecondsRange kIdleSpan{false, 0, 30 * kDay};
// Zero and small values fail separately: 0 is refused by the positive flag, 0.5 by the least value
// of 1, each with its own message.
constexpr SecondsRange kReapInterval{true, 1, kDay};

// Fifteen significant digits keep the bounds readable: 30 days prints as 2592000, where a plain %g
// would give 2.592e+06. The longest result, with sign, point and exponent, still fits the buffer.
std::string secondsText(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.15g", value);
    return buffer;
}

// Checks the form of the text first, then the upper bound, then the lower one, so each message can
// say exactly what was wrong. Fractions and exponents are allowed: "1e2" is 100 seconds.
double parseSeconds(std::string_view option, const std::string& text, SecondsRange range) {
    const char* what = range.positive ? ": expected a number of seconds above 0, got "
                                      : ": expected a number of seconds of 0 or more, got ";
    // strtod alone would also take leading blanks, "inf", "nan" and hexadecimal such as "0x10";
    // limiting the characters keeps these out.
    const bool plain = !text.empty() && text.find_first_not_of("0123456789.eE+-") == std::string::npos;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would make a good number look bad.
    errno = 0;
    const double value = plain ? std::strtod(text.c_str(), &end) : NAN;
    // Text made of permitted characters can still be malformed: for "1-2" strtod stops after the
    // 1, and the end pointer shows it. "1e999" is caught by ERANGE. When the characters were
    // refused, end is still null, and testing plain first settles the matter.
    if (!plain || end != text.c_str() + text.size() || errno == ERANGE || !std::isfinite(value) || value < 0 ||
        (range.positive && value == 0)) {
        throw UsageError(std::string(option) + what + quoted(text));
    }
    if (value > range.most) {
        throw UsageError(std::string(option) + ": at most " + secondsText(range.most) + " seconds, got " +
                         quoted(text));
    }
    if (value < range.least) {
        throw UsageError(std::string(option) + ": at least " + secondsText(range.least) + " seconds, got " +
                         quoted(text));
    }
    return value;
}

// One option of the table below: either a flag (no value) or an option that takes one value.
struct OptionRule {
    // Matched exactly against the text before any "=", with no abbreviations.
    std::string_view name;
    // Each row fills either this or the value handler and leaves the other empty; parseOptions
    // tests this one to learn whether the option takes a value.
    std::function<void(Options&)> flag;
    std::function<void(Options&, std::string_view name, const std::string& value)> value;
};

// The table is built on the first call and then shared, so parseOptions may keep a pointer to one
// of its rows. A handler that checks its value receives the name as typed, for use in the error
// message.
const std::vector<OptionRule>& optionRules() {
    using V = const std::string&;
    using N = std::string_view;
    static const std::vector<OptionRule> table = {
        {"--server", {}, [](Options& o, N, V v) { o.server = v; }},
        {"--exec", {}, [](Options& o, N, V v) { o.execCommand = v; }},
        {"--path", {}, [](Options& o, N, V v) { o.extraPathDirs.push_back(v); }},
        {"--poll-wait", {}, [](Options& o, N n, V v) { o.pollWait = parseSeconds(n, v, kPollWait); }},
        {"--max-jobs", {}, [](Options& o, N n, V v) { o.maxJobs = parseCount(n, v); }},
        {"--max-llm-jobs", {}, [](Options& o, N n, V v) { o.maxLLMJobs = parsePositiveCount(n, v); }},
        {"--serve-jobs", {}, [](Options& o, N n, V v) { o.serveJobs = parseCount(n, v); }},
        {"--idle-exit", {}, [](Options& o, N n, V v) { o.idleExit = parseSeconds(n, v, kIdleSpan); }},
        {"--idle-close", {}, [](Options& o, N n, V v) { o.idleClose = parseSeconds(n, v, kIdleSpan); }},
        {"--reap-interval", {}, [](Options& o, N n, V v) { o.reapInterval = parseSeconds(n, v, kReapInterval); }},
        {"--sweep-all", [](Options& o) { o.sweepAll = true; }, {}},
        {"--no-sweep", [](Options& o) { o.noSweep = true; }, {}},
        {"--insecure", [](Options& o) { o.insecure = true; }, {}},
        {"--ca-cert", {}, [](Options& o, N, V v) { o.caCertPath = v; }},
        {"--dry-run", [](Options& o) { o.dryRun = true; }, {}},
        {"--check-llm", [](Options& o) { o.checkLLM = true; }, {}},
        {"--llm-base", {}, [](Options& o, N, V v) { o.llmBase = v; }},
        {"--client", {}, [](Options& o, N, V v) { o.clientHeader = v; }},
        {"--env-file", {}, [](Options& o, N, V v) { o.envFile = v; }},
        {"--max-download-bytes", {}, [](Options& o, N n, V v) {
             o.maxDownloadBytes = parseCount(n, v);
             // Storing before checking does no harm, because the exception discards the whole
             // Options object.
             if (*o.maxDownloadBytes == 0) throw UsageError(std::string(n) + ": at least 1 byte, got " + quoted(v));
         }},
        {"--color", [](Options& o) { o.color = true; }, {}},
        {"--no-color", [](Options& o) { o.color = false; }, {}},
        {"--version", [](Options& o) { o.version = true; }, {}},
        {"--help", [](Options& o) { o.help = true; }, {}},
        {"-h", [](Options& o) { o.help = true; }, {}},
    };
    return table;
}

// Secrets typed on a command line end up in shell histories and in every user's process list.
void refuseSecret(std::string_view name) {
    // The messages repeat the option's name but not its value, so a secret typed by mistake is not
    // printed again.
    if (name == "--token" || name == "--driver-token") {
        throw UsageError(std::string(name) +
                         ": the driver token is never an option (a command line is visible to every user); "
                         "export QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " +
                         DriverConstants::envFile() + " (chmod 600)");
    }
    if (name == "--llm-key" || name == "--api-key" || name == "--key") {
        throw UsageError(std::string(name) +
                         ": the LLM key is never an option (a command line is visible to every user); "
                         "export QBR_LLM_API_KEY, or put QBR_LLM_API_KEY=... in " +
                         DriverConstants::envFile() + " (chmod 600)");
    }
}

}  // namespace

// Handles arguments from left to right. A repeated option overwrites its earlier value, except
// --path, which appends.
Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" end up here too; there are no positional arguments.
        if (!arg.starts_with("-") || arg == "-") throw UsageError("unexpected argument " + quoted(arg));
        // Only the first "=" separates, so "--exec=env A=1 prog" yields the value "env A=1 prog".
        // Without one, equals is npos and the name is the whole argument.
        const std::size_t equals = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, equals);
        // Comes before the lookup, so that a secret option gets its explanation instead of being
        // called unknown.
        refuseSecret(name);

        const OptionRule* rule = nullptr;
        for (const OptionRule& s : optionRules()) {
            if (s.name == name) rule = &s;
        }
        if (!rule) throw UsageError("unknown option " + quoted(name));

        if (rule->flag) {
            // Even an empty value is refused: "--dry-run=" throws.
            if (equals != std::string::npos) throw UsageError(std::string(name) + " takes no value");
            rule->flag(options);
        } else if (equals != std::string::npos) {
            // The value may be empty here; the number parsers refuse that, while text options
            // store it.
            rule->value(options, name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like: "--exec --help" stores "--help"
            // as the command. Advancing i keeps it from being read as an option as well.
            rule->value(options, name, args[++i]);
        } else {
            throw UsageError(std::string(name) + " needs a value");
        }
    }
    return options;
}

std::string versionText() {
    return std::string("qbr-driver ") + DRIVER_VERSION + " (driver protocol " + std::to_string(DRIVER_PROTOCOL) +
           ")\n";
}

// The server, executor and LLM base defaults come from the constants, but the other figures are
// typed into the text. A change to kPollWait, kIdleSpan or kReapInterval therefore has to be
// repeated here by hand.
std::string usageText() {
    return std::string(
               "usage: qbr-driver [options]\n"
               "\n"
               "Runs the QBR driver in the foreground: greets the server, then leases jobs, runs them\n"
               "and reports how they ended, until it is stopped (ctrl-c) or a limit is reached.\n"
               "\n"
               "options:\n"
               "  --server URL           server base URL (default ") +
           DriverConstants::defaultServer +
           ")\n"
           "  --exec COMMAND         browser executor command line (default \"" +
           DriverConstants::defaultExecutor +
           "\")\n"
           "  --path DIR             look for the executor in DIR first; repeatable\n"
           "  --poll-wait SECONDS    how long one long-poll may wait at the server (default 25, at most 600)\n"
           "  --max-jobs N           run at most N browser jobs at once (0: the server's setting)\n"
           "  --max-llm-jobs N       run at most N LLM jobs at once (default 256)\n"
           "  --serve-jobs N         stop once N jobs have finished\n"
           "  --idle-exit SECONDS    stop once no job has started for this long (at most 30 days)\n"
           "  --idle-close SECONDS   override the server's idle time before a task space is closed (at most 30 days)\n"
           "  --reap-interval SECONDS  override the server's interval between task-space sweeps (1 to 86400)\n"
           "  --sweep-all            the start-up sweep closes every task space, not only the driver's\n"
           "  --no-sweep             skip the start-up sweep\n"
           "  --insecure             permit plain http to a server that is not on this machine\n"
           "  --ca-cert PATH         PEM file of extra certificate authorities for the server\n"
           "  --dry-run              greet the server, run the checks, then stop without serving\n"
           "  --check-llm            validate the LLM key with the provider at start-up\n"
           "  --llm-base URL         LLM provider base URL (default " +
           DriverConstants::llmDefaultBase +
           ")\n"
           "  --client TEXT          client identification sent to the server\n"
           "  --env-file PATH        env file to read (default ~/.config/qbr/driver.env)\n"
           "  --max-download-bytes N  the most bytes one job file may have (default 1073741824, 1 GiB)\n"
           "  --color, --no-color    colour the log (default: when standard error is a terminal)\n"
           "  --version              print the driver version and protocol, then exit\n"
           "  -h, --help             print this help, then exit\n"
           "\n"
           "environment (over the env file; options win over both):\n"
           "  QBR_DRIVER_TOKEN       the driver token (never an option)\n"
           "  QBR_LLM_API_KEY        the LLM provider key (never an option)\n"
           "  QBR_SERVER_URL         like --server\n"
           "  QBR_LLM_BASE_URL       like --llm-base\n"
           "\n"
           "The env file holds the same four as KEY=value lines and must not be readable by others\n"
           "(chmod 600).\n"
           "\n"
           "signals: SIGINT (ctrl-c), SIGTERM or SIGHUP stops: running jobs are killed and their task\n"
           "spaces closed; a second one kills every job's process group without waiting. SIGQUIT\n"
           "(ctrl-\\) drains: no new job is taken, the running ones finish, then the driver exits 0;\n"
           "a stop signal during the drain stops at once.\n"
           "\n"
           "exit status: 0 done or drained, 1 failure (server unreachable), 2 bad configuration or usage,\n"
           "3 token revoked, 6 driver out of date, 7 LLM key rejected, 127 executor not found,\n"
           "130 stopped.\n";
}

}  // namespace qbr
