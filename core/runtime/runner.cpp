/*
 * Takes one run from its configuration to the end of serving. Start-up is a chain of steps that
 * fill one Startup and may each end the run with a reason; what they gathered then builds the
 * Driver, whose serve loop does the rest. stop() and drain() come from other threads and meet the
 * run only through the members under lock_: they set a flag and copy the pointers there are, while
 * the run publishes a client or the Driver under the same lock. They call what they copied after
 * releasing it.
 */
#include "runtime/runner.h"

#include "base/errors.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/text.h"
#include "base/utf8.h"
#include "browser/shlex.h"
#include "browser/which.h"
#include "generated/protocol.h"
#include "llm/chat_client.h"
#include "protocol/api.h"
#include "protocol/server_error.h"
#include "protocol/url.h"
#include "runtime/driver.h"
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <set>

extern char** environ;

namespace qbr {

namespace {

// The last four characters, never a part of one.
std::string last4(const std::string& text) {
    return std::string(utf8Suffix(text, 4));
}

// The directory part of a path: "/opt/bin/ego" gives "/opt/bin", "/ego" gives "/", "ego" nothing.
std::string directoryOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const std::size_t slash = path.rfind('/');
    // An empty result is dropped by add() in childEnvironment(), so a bare name adds no folder to
    // PATH.
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

DriverRunner::DriverRunner(DriverConfig config, std::shared_ptr<LogSink> log, std::weak_ptr<DriverObserver> observer,
                           Timings timings)
    : config_(std::move(config)), log_(std::move(log)), timings_(timings), observer_(std::move(observer)) {}

DriverRunner::~DriverRunner() = default;

// Reaches the steps still to come, announce() and serve(); a Driver already built keeps the
// observer it was given.
void DriverRunner::setObserver(std::weak_ptr<DriverObserver> observer) {
    std::lock_guard<std::mutex> guard(lock_);
    observer_ = std::move(observer);
}

// Steps return the failures they expect as reasons; what they throw instead ends up here, so that
// no exception leaves the host's thread.
ExitReason DriverRunner::run() {
    try {
        return start();
    } catch (const std::exception& error) {
        return fail(ExitReason::serverUnreachable(pyTypeName(error) + ": " + describe(error)));
    } catch (...) {
        return fail(ExitReason::serverUnreachable("unexpected failure"));
    }
}

// Start-up failures are logged here and not in the steps, which only return their reason; a step
// that logged as well would show it twice.
ExitReason DriverRunner::fail(ExitReason reason) {
    log_->error(reason.message());
    return reason;
}

ExitReason DriverRunner::start() {
    // Writing to a child's closed pipe must fail with EPIPE, not end the whole process.
    std::signal(SIGPIPE, SIG_IGN);

    // The order matters. checkConfig() decides whether the token may go to this server before
    // makeClient() puts it into a client, and the executor is looked up before anything is sent,
    // so a purely local mistake ends the run without a greeting.
    Startup startup = addresses();
    if (auto end = checkConfig(startup)) return fail(*end);
    if (auto end = findExecutor(startup)) return fail(*end);
    if (auto end = makeClient(startup)) return fail(*end);
    logBanner(startup);
    if (auto end = greet(startup)) return fail(*end);
    announce(startup.greeting);
    // Has to follow greet(), which replaces the whole greeting and would wipe out overrides made
    // earlier.
    applySettings(startup.greeting.settings);
    if (config_.checkLLM) {
        if (auto end = checkLLM(startup)) {
            // A stop that cut the check short is no failure of the key or the provider.
            if (end->kind() == ExitReason::Kind::stopped) {
                log_->warn("stopped");
                return *end;
            }
            return fail(*end);
        }
    }
    // A dry run ends only here, so it has already proved the configuration, the executor, the
    // token and the protocol, and the LLM key too when that check was asked for.
    if (config_.dryRun) {
        log_->warn("dry run — not serving jobs");
        return ExitReason::clean();
    }
    return serve(std::move(startup));
}

DriverRunner::Startup DriverRunner::addresses() const {
    const DriverConfig& c = config_;
    Startup startup;
    startup.envFilePath = c.envFilePath.value_or(DriverConstants::envFile());
    // Kept as configured, a trailing "/" included, for the policy check and the log; makeClient()
    // trims it for the client.
    startup.server = c.server.empty() ? DriverConstants::defaultServer : c.server;
    startup.llmBase = trimmingTrailing(c.llmBase.empty() ? DriverConstants::llmDefaultBase : c.llmBase, '/');
    startup.llmHost = hostname(startup.llmBase);
    return startup;
}

std::optional<ExitReason> DriverRunner::checkConfig(const Startup& startup) const {
    if (config_.token.empty()) {
        return ExitReason::badConfig("no driver token: export QBR_DRIVER_TOKEN, or put QBR_DRIVER_TOKEN=... in " +
                                     startup.envFilePath + " (chmod 600). Issue one in the UI.");
    }
    if (auto refusal = ServerURLPolicy::refusal(startup.server, config_.insecure)) {
        return ExitReason::badConfig(*refusal);
    }
    return std::nullopt;
}

std::optional<ExitReason> DriverRunner::findExecutor(Startup& startup) const {
    try {
        startup.argv = Shlex::split(config_.execCommand);
    } catch (const Shlex::Error& error) {
        return ExitReason::serverUnreachable("ValueError: " + error.message);
    }
    // An empty command has no words. It is not looked up at all, and the message then says
    // "(empty)" instead of ending in nothing.
    const std::string firstWord = startup.argv.empty() ? "" : startup.argv.front();
    std::optional<std::string> execPath;
    if (!firstWord.empty()) execPath = Which::find(firstWord, config_.extraPathDirs);
    if (!execPath) return ExitReason::noExecutor("executor not found: " + (firstWord.empty() ? "(empty)" : firstWord));
    startup.execPath = *execPath;
    return std::nullopt;
}

std::optional<ExitReason> DriverRunner::makeClient(Startup& startup) {
    const DriverConfig& c = config_;
    // Stays absent when no certificate file is configured, which is different from a file that
    // cannot be loaded: that ends the run.
    std::optional<std::vector<Certificate>> anchors;
    if (c.caCertPath) {
        try {
            anchors = Api::loadPEM(*c.caCertPath);
        } catch (const std::exception& error) {
            return ExitReason::serverUnreachable(pyTypeName(error) + ": " + describe(error));
        }
    }
    // Of the key itself, this object holds only whether there is one and its last four characters;
    // without a key, last4 is null and not an empty string.
    const JV llmInfo = JV::object({
        {"present", JV::boolean(!c.llmKey.empty())},
        {"last4", c.llmKey.empty() ? JV::null() : JV::string(last4(c.llmKey))},
        {"base_url", JV::string(startup.llmBase)},
    });
    auto api = std::make_shared<Api>(trimmingTrailing(startup.server, '/'), c.token, llmInfo, c.clientHeader,
                                     std::move(anchors));
    // Set before the client is published below, while no other thread can reach it.
    api->setDownloadLimit(c.maxDownloadBytes);
    // Read together with publishing the client: a stop() that sees the client cancels through it,
    // and the greeting, started on behalf of this epoch, is ended by that cancel even if its
    // transfer registers only afterwards.
    std::lock_guard<std::mutex> guard(lock_);
    api_ = api;
    startup.greetingEpoch = api->cancelEpoch();
    // Moved last, since the two lines above still use the local pointer.
    startup.api = std::move(api);
    return std::nullopt;
}

// Runs before the greeting, so the log shows which server and executor were meant even when the
// greeting fails. Token and key appear by their last four characters only.
void DriverRunner::logBanner(const Startup& startup) const {
    const DriverConfig& c = config_;
    log_->info("server   : " + startup.server);
    log_->info("token    : …" + last4(c.token));
    log_->info("executor : " + c.execCommand);
    if (!c.llmKey.empty()) {
        log_->info("llm key  : …" + last4(c.llmKey) + " (" + startup.llmHost + ")");
    } else {
        log_->info("llm key  : none — browser jobs only (enrich/apply stay off until a key is installed)");
    }
}

std::optional<ExitReason> DriverRunner::greet(Startup& startup) {
    try {
        startup.greeting = Greeting::from(startup.api->hello(startup.greetingEpoch));
    } catch (const ServerError& error) {
        // A refused token and an old driver get reasons of their own; the other kinds leave the
        // switch for the general one below. There is no default label, so a compiler that checks
        // enum switches can point out a kind added later.
        switch (error.kind()) {
        case ServerError::Kind::auth:
            return ExitReason::tokenRevoked("token rejected: " + error.message());
        case ServerError::Kind::outOfDate:
            return ExitReason::outOfDate(error.message() + "\n" + DriverConstants::outOfDateHint);
        case ServerError::Kind::server:
        case ServerError::Kind::tooLarge:
            break;
        }
        return ExitReason::serverUnreachable(error.message());
    } catch (const std::exception& error) {
        return ExitReason::serverUnreachable(describe(error));
    }
    return checkProtocol(startup.greeting);
}

// Tells three cases apart: a protocol value that could not be read ends the run, a missing one is
// accepted, and a number has to equal ours exactly, so a newer server is turned down just like an
// older one.
std::optional<ExitReason> DriverRunner::checkProtocol(const Greeting& greeting) {
    if (greeting.unreadableProtocol) {
        return ExitReason::serverUnreachable("ValueError: invalid literal for int(): " +
                                             outsideText(*greeting.unreadableProtocol));
    }
    if (!greeting.protocol) return std::nullopt;
    const std::int64_t p = *greeting.protocol;
    if (p != DRIVER_PROTOCOL) {
        return ExitReason::outOfDate("server speaks driver protocol " + std::to_string(p) + ", this driver speaks " +
                                     std::to_string(DRIVER_PROTOCOL) + " — " + DriverConstants::outOfDateHint);
    }
    return std::nullopt;
}

void DriverRunner::announce(const Greeting& greeting) {
    // Both are quoted in the log and shown by the host: no control characters, no megabytes.
    const std::string username = outsideText(greeting.username);
    const std::string uidText = outsideText(greeting.userIdText);
    log_->success("connected as " + username + " (user " + uidText + ") · driver v" + DRIVER_VERSION);
    // The observer is fetched under the lock but called without it: a callback that calls stop()
    // or setObserver() would otherwise block on lock_, which its own thread holds. The strong
    // pointer keeps the observer alive during the call, and one that is already gone is skipped.
    std::shared_ptr<DriverObserver> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        observer = observer_.lock();
    }
    if (observer) observer->driverConnected(username, greeting.userId, outsideText(greeting.driverVersion));
}

void DriverRunner::applySettings(ServerSettings& settings) const {
    const DriverConfig& c = config_;
    if (c.idleClose) settings.idleClose = *c.idleClose;
    // A configured 0 counts as not set: with 4 from the server and 0 here, the limit stays 4. The
    // idle close above has no such exception, so a 0 there does override.
    if (c.maxJobs && *c.maxJobs != 0) settings.maxJobs = *c.maxJobs;
}

std::optional<ExitReason> DriverRunner::checkLLM(const Startup& startup) {
    if (config_.llmKey.empty()) {
        return ExitReason::badConfig("--check-llm: no LLM key — export QBR_LLM_API_KEY or put "
                                     "QBR_LLM_API_KEY=... in " + startup.envFilePath + " (chmod 600)");
    }
    return checkLLMKey(startup.llmBase, startup.llmHost);
}

// Asks the provider whether it takes the key, and blocks until there is an answer or a stop()
// cancels the call. Nothing returned means the key was accepted and start-up goes on.
std::optional<ExitReason> DriverRunner::checkLLMKey(const std::string& llmBase, const std::string& llmHost) {
    const std::string& key = config_.llmKey;
    std::shared_ptr<ChatClient> client;
    try {
        // The constructor may throw; that is reported as bad configuration, as no request has been
        // made yet.
        client = std::make_shared<ChatClient>(key, llmBase);
    } catch (const std::exception& error) {
        return ExitReason::badConfig("--check-llm: " + describe(error));
    }
    bool stopped = false;
    {
        // Publishing the client and reading the flag under one lock leaves no gap: a stop() before
        // this is seen in the flag, and a later one finds the client and cancels it.
        std::lock_guard<std::mutex> guard(lock_);
        llmCheck_ = client;
        stopped = stopRequested_;
    }
    // A stop that came first has nothing to cancel yet; the check must not wait out its time-out.
    if (stopped) client->cancel();
    const ChatClient::KeyCheck result = client->validate();
    client->close();
    {
        // The flag is read again because a stop may have come while validate() was waiting. From
        // here on stop() no longer gets this client.
        std::lock_guard<std::mutex> guard(lock_);
        llmCheck_.reset();
        stopped = stopRequested_;
    }
    // A cancelled check can look like a failed one, so after a stop any result but "accepted"
    // counts as stopped. An accepted key is still reported as such; the flag stays set, and
    // serve() ends the run on it.
    if (stopped && result.outcome() != ChatClient::KeyCheck::Outcome::accepted) return ExitReason::stopped();
    switch (result.outcome()) {
    case ChatClient::KeyCheck::Outcome::accepted:
        log_->success("llm key …" + last4(key) + " accepted by " + llmHost);
        return std::nullopt;
    case ChatClient::KeyCheck::Outcome::rejected:
        return ExitReason::llmKeyRejected("the LLM provider at " + llmHost + " rejected the key …" + last4(key) +
                                          " — check QBR_LLM_API_KEY");
    case ChatClient::KeyCheck::Outcome::unreachable:
        break;
    }
    return ExitReason::serverUnreachable("could not validate the LLM key against " + llmHost +
                                         ": unreachable: " + outsideText(result.why()));
}

// ---------------------------------------------------------------------------------------------
// Serving: build the serve loop, hand it to stop(), serve until it ends.
// ---------------------------------------------------------------------------------------------
ExitReason DriverRunner::serve(Startup startup) {
    const DriverConfig& c = config_;
    std::weak_ptr<DriverObserver> observer;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Copied as a weak pointer and handed on as one, so the observer's lifetime stays with its
        // owner.
        observer = observer_;
    }
    // Carries both the path that was found and the words of the command, whose first word is still
    // as the user wrote it.
    ExecutorCommand executor{startup.execPath, startup.argv, childEnvironment(startup.execPath, c.extraPathDirs),
                             c.childDescriptorLimit};
    auto driver = std::make_shared<Driver>(startup.api, std::move(executor), startup.greeting.settings,
                                           LLMAccount{c.llmKey, startup.llmBase}, c.pollWait, log_, timings_);
    driver->setObserver(observer);
    driver->setMaxLLMJobs(c.maxLLMJobs);
    if (c.reapInterval) driver->setReapInterval(*c.reapInterval);

    bool stopRequested;
    bool drainRequested;
    {
        // The same handshake as in checkLLMKey(): flags read and pointer published in one step, so
        // that a stop or drain asked for during start-up is not lost.
        std::lock_guard<std::mutex> guard(lock_);
        driver_ = driver;
        stopRequested = stopRequested_;
        drainRequested = drainRequested_;
    }
    // Read with publishing the driver: a drain() either finds the driver or is seen here.
    if (drainRequested) driver->drain();
    // Checked before the clean-up and the sweep below, so a run that was stopped during start-up
    // touches neither job folders nor spaces.
    if (stopRequested) {
        log_->warn("stopped");
        return ExitReason::stopped();
    }

    removeStaleJobFolders();
    if (!c.noSweep) driver->sweepSpaces(c.sweepAll);
    log_->success("serving up to " + std::to_string(driver->maxJobs()) + " job(s) at once — ctrl-c to stop");
    // The serve loop logs how it ended; nothing more is written here.
    ExitReason reason = driver->serve(c.serveJobs, c.idleExit);
    {
        // A stop() or drain() from now on finds no loop to act on. One that copied the pointer
        // just before keeps the Driver alive until it is done with it.
        std::lock_guard<std::mutex> guard(lock_);
        driver_.reset();
    }
    return reason;
}

void DriverRunner::removeStaleJobFolders() {
    // Folders of engines that died before they could remove them (a crash, a kill, a forced stop);
    // the folders of engines still running are locked and stay.
    const std::size_t removed = JobFolder::removeStale(FileStager::stagingRoot());
    if (removed > 0) log_->info("removed " + std::to_string(removed) + " job folder(s) left by an earlier run");
}

// Works at any stage, since each pointer is null until its stage is reached. Before makeClient()
// there is nothing to cancel, and the flag alone carries the request to checkLLMKey() or serve().
// The flag is never cleared, so a stopped runner stays stopped.
void DriverRunner::stop() {
    std::shared_ptr<Api> api;
    std::shared_ptr<Driver> driver;
    std::shared_ptr<ChatClient> llmCheck;
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopRequested_ = true;
        api = api_;
        driver = driver_;
        llmCheck = llmCheck_;
    }
    log_->warn("stopping — killing jobs and closing their tabs");
    if (driver) {
        // The loop and everything waiting in it wake up.
        driver->stopping().set();
        // Set after stopping(), so that a thread woken by this event finds the stop already
        // announced.
        driver->slotFree().set();
    }
    // Comes after the events above: a loop whose poll is cut off here can already tell a stop from
    // a lost server.
    if (api) {
        api->cancelPoll();
        api->cancelAll();
    }
    if (llmCheck) llmCheck->cancel();
}

void DriverRunner::drain() {
    std::shared_ptr<Driver> driver;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the first drain has an effect, and none has after a stop, which is the stronger
        // request.
        if (drainRequested_ || stopRequested_) return;
        drainRequested_ = true;
        driver = driver_;
    }
    // Null until serve() publishes the loop; until then the flag alone carries the request, and
    // serve() passes it on.
    if (driver) driver->drain();
    log_->warn("draining — taking no new jobs; the running ones finish first");
}

std::string DriverRunner::hostname(std::string_view url) {
    // Only a URL that names its scheme has a host to show; "box:8080" is shown as it is written.
    if (const std::optional<Url> parsed = Url::parse(url);
        parsed && parsed->schemeWritten() && !parsed->hostName().empty()) {
        return asciiLower(parsed->hostName());
    }
    // Text without a usable host is cut down by hand: "user:pw@box:8080/v1" loses its path, then
    // everything up to the "@", and shows as "box:8080". That keeps a password written in front of
    // the host out of the log lines.
    std::string_view rest = url;
    if (const std::size_t scheme = rest.rfind("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // The path has to go before the "@" is looked for: "box/a@b" gives "box", where the other
    // order would give "b".
    rest = rest.substr(0, rest.find('/'));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest);
}

std::map<std::string, std::string> DriverRunner::childEnvironment(const std::string& execPath,
                                                                  const std::vector<std::string>& extraPathDirs) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // An entry without "=" has no name to file it under and is left out.
        if (equals == std::string_view::npos) continue;
        // Split at the first "=", so "A=b=c" gives A the value "b=c". Of two entries with the same
        // name, emplace() keeps the first.
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    // Taken out of the copy, so children do not inherit the secrets even if the host has not
    // erased them from its own environment.
    environment.erase(DriverConstants::llmKeyEnv);
    environment.erase(DriverConstants::tokenEnv);

    std::vector<std::string> entries;
    std::set<std::string> seen;
    // Keeps the first mention of a folder and drops repeats. An empty name is dropped too, because
    // an empty PATH entry stands for the current folder.
    const auto add = [&](const std::string& dir) {
        if (!dir.empty() && seen.insert(dir).second) entries.push_back(dir);
    };
    // First in line, so that programs lying next to the executor are found before others of the
    // same name.
    add(directoryOf(execPath));
    for (const std::string& dir : extraPathDirs) add(dir);
    const auto path = environment.find("PATH");
    // The inherited PATH goes in as one piece and is not compared with the folders before it. With
    // the executor in "/opt/bin", an extra "/srv/x" and PATH "/usr/bin:/opt/bin", the result is
    // "/opt/bin:/srv/x:/usr/bin:/opt/bin". The fixed list stands in only when PATH is not set at
    // all.
    entries.push_back(path != environment.end() ? path->second : "/usr/local/bin:/usr/bin:/bin");

    std::string joined;
    for (const std::string& entry : entries) {
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    environment["PATH"] = joined;
    return environment;
}

}  // namespace qbr
