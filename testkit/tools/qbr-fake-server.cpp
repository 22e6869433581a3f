// qbr-fake-server: the testkit's fake server as a program, for end-to-end tests and the demo.
// It serves the driver API on 127.0.0.1 (an ephemeral port, printed first), hands out the jobs
// it was given, and prints what it receives — each job's output lines and how it ended — until
// SIGINT or SIGTERM.
#include "fake_server.h"

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

constexpr const char* usage =
    "usage: qbr-fake-server [options]\n"
    "  --browser-job FILE[@SPACE]  queue a browser job running the JavaScript in FILE,\n"
    "                              optionally in task space SPACE\n"
    "  --job JSON                  queue a job record as given\n"
    "  --greeting JSON             the reply to the greeting\n"
    "  --reply 'METHOD PATH STATUS [BODY]'  answer every request to PATH with STATUS and BODY\n"
    "  --hold-hello                never answer the greeting (until stopped)\n"
    "Prints \"listening on URL\" first, then what the driver sends.\n";

// Lines come from every connection thread; each is written whole.
class Printer {
public:
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
};

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The job id in /api/driver/jobs/<id>/lines.
std::string jobIdOf(const std::string& path) {
    const std::string prefix = "/api/driver/jobs/";
    const std::size_t end = path.find('/', prefix.size());
    return path.substr(prefix.size(), end - prefix.size());
}

qbr::testkit::FakeReply parseReply(const std::string& spec) {
    std::istringstream words(spec);
    std::string method, path;
    int status = 0;
    if (!(words >> method >> path >> status)) throw std::runtime_error("--reply needs METHOD PATH STATUS");
    std::string body;
    std::getline(words >> std::ws, body);
    return qbr::testkit::FakeReply::text(status, body);
}

struct Settings {
    std::vector<json> jobs;
    std::optional<json> greeting;
    std::vector<std::pair<std::string, std::string>> replies;  // "METHOD PATH" key, full spec
    bool holdHello = false;
};

Settings parseArgs(int argc, char** argv) {
    Settings settings;
    std::int64_t nextId = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--browser-job") {
            std::string file = value();
            std::optional<std::string> space;
            if (const std::size_t at = file.rfind('@'); at != std::string::npos) {
                space = file.substr(at + 1);
                file.resize(at);
            }
            json job = {{"job_id", nextId++},
                        {"label", std::filesystem::path(file).stem().string()},
                        {"kind", "run"},
                        {"payload", readFile(file)}};
            if (space) job["task_space"] = *space;
            settings.jobs.push_back(std::move(job));
        } else if (arg == "--job") {
            settings.jobs.push_back(json::parse(value()));
            ++nextId;
        } else if (arg == "--greeting") {
            settings.greeting = json::parse(value());
        } else if (arg == "--reply") {
            const std::string spec = value();
            std::istringstream words(spec);
            std::string method, path;
            words >> method >> path;
            parseReply(spec);
            settings.replies.push_back({method + " " + path, spec});
        } else if (arg == "--hold-hello") {
            settings.holdHello = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    return settings;
}

void reportLines(Printer& out, const qbr::testkit::RecordedRequest& request) {
    const std::string id = jobIdOf(request.path());
    const json body = json::parse(request.body, nullptr, false);
    const json* lines = body.is_object() && body.contains("lines") ? &body["lines"] : nullptr;
    if (!lines || !lines->is_array()) {
        out.line("job " + id + " sent lines that are not a list: " + request.body);
        return;
    }
    for (const json& line : *lines) out.line("job " + id + " | " + (line.is_string() ? line.get<std::string>() : line.dump()));
}

void reportComplete(Printer& out, const qbr::testkit::RecordedRequest& request) {
    const std::string id = jobIdOf(request.path());
    const json body = json::parse(request.body, nullptr, false);
    const json* code = body.is_object() && body.contains("exit_code") ? &body["exit_code"] : nullptr;
    const json* error = body.is_object() && body.contains("error") ? &body["error"] : nullptr;
    std::string text = "job " + id + " complete: exit code " + (code ? code->dump() : "?");
    if (error && !error->is_null()) text += ", error " + error->dump();
    out.line(text);
}

}  // namespace

int main(int argc, char** argv) {
    // Blocked before the server starts its threads, so that only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    Settings settings;
    try {
        settings = parseArgs(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qbr-fake-server: %s\n%s", error.what(), usage);
        return 2;
    }

    Printer out;
    {
        qbr::testkit::FakeServer server;
        const json greeting = settings.greeting.value_or(qbr::testkit::FakeServer::defaultGreeting());
        const bool hold = settings.holdHello;
        server.route("GET", "/api/driver/hello", [&out, &server, greeting, hold](const qbr::testkit::RecordedRequest& request) {
            const std::string auth = request.header("Authorization").value_or("");
            const std::string tail = auth.size() > 4 ? auth.substr(auth.size() - 4) : auth;
            out.line("hello from driver " + request.header("X-QBR-Driver-Version").value_or("?") + " (protocol " +
                     request.header("X-QBR-Driver-Protocol").value_or("?") + "), token …" + tail);
            // Held until the server stops: the driver sees a greeting that never ends.
            if (hold) server.waitFor([] { return false; }, 24 * 3600.0);
            return qbr::testkit::FakeReply::json(greeting);
        });
        server.route("POST", "/api/driver/jobs/[0-9]+/lines", [&out](const qbr::testkit::RecordedRequest& request) {
            reportLines(out, request);
            return qbr::testkit::FakeReply::json({{"ok", true}});
        });
        server.route("POST", "/api/driver/jobs/[0-9]+/complete", [&out](const qbr::testkit::RecordedRequest& request) {
            reportComplete(out, request);
            return qbr::testkit::FakeReply::json({{"ok", true}});
        });
        for (const auto& [key, spec] : settings.replies) {
            const std::size_t space = key.find(' ');
            server.setReply(key.substr(0, space), key.substr(space + 1), parseReply(spec));
        }
        for (const json& job : settings.jobs) server.queueJob(job);

        out.line("listening on " + server.url());
        int signal = 0;
        sigwait(&stopSignals, &signal);
        out.line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }
    return 0;
}
