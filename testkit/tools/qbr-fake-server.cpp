// qbr-fake-server: the testkit's fake server as a program, for end-to-end tests and the demo.
// It serves the driver API on 127.0.0.1 (an ephemeral port, printed first), hands out the jobs
// it was given, serves their attached files, optionally runs a fake LLM provider beside it, and
// prints what it receives — each job's output lines and how it ended — until SIGINT or SIGTERM.
#include "fake_provider.h"
#include "fake_server.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using qbr::testkit::FakeReply;
using qbr::testkit::RecordedRequest;

// The same text goes to stdout with exit status 0 for --help and to stderr with status 2 after a
// bad argument, so an option added to parseArgs needs its line here too.
constexpr const char* usage =
    "usage: qbr-fake-server [options]\n"
    "  --browser-job FILE[@SPACE]  queue a browser job running the JavaScript in FILE,\n"
    "                              optionally in task space SPACE\n"
    "  --attach NAME=PATH          attach the file at PATH to the last job queued, served at\n"
    "                              /files/NAME (the job refers to it as __QBR_FILE_<stem>__)\n"
    "  --llm-job PROMPT            queue an LLM job asking PROMPT\n"
    "  --job JSON                  queue a job record as given\n"
    "  --provider ANSWER           also run a fake LLM provider that answers ANSWER\n"
    "  --greeting JSON             the reply to the greeting\n"
    "  --reply 'METHOD PATH STATUS [BODY]'  answer every request to PATH with STATUS and BODY\n"
    "  --hold-hello                never answer the greeting (until stopped)\n"
    "  --report-polls              print \"poll TARGET\" as each long-poll arrives\n"
    "  --tls CERT KEY              serve https with the certificate chain CERT and its key KEY (PEM)\n"
    "Prints \"listening on URL\" first (then \"provider on URL\" with --provider), then what\n"
    "the driver sends.\n";

// Lines come from every connection thread; each is written whole.
class Printer {
public:
    // One lock covers the text, the newline and the flush, so lines of two threads cannot mix. The
    // flush matters when stdout is a pipe: it is then fully buffered, and a script waiting for the
    // "listening on" line would not see it in time.
    void line(const std::string& text) {
        std::lock_guard<std::mutex> guard(lock_);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex lock_;
};

// Throws when the file cannot be opened; parseArgs is the caller, so main reports it and exits
// with 2. An empty file gives an empty string.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Gives two lowercase hex digits per byte, so 64 for SHA-256. The width in %02x keeps the leading
// zero: byte 10 becomes "0a", not "a".
std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Four characters become three bytes: for "aGk=" the buffer is 4 / 4 * 3 + 3 = 6 bytes,
// EVP_DecodeBlock reports 3, and the one '=' takes a byte off again, leaving "hi". The extra 3
// bytes give room when the length is not a multiple of four.
std::string base64Decode(const std::string& text) {
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative count means malformed input. The result is only printed, so a readable text
    // stands in for the answer instead of an exception on a connection thread.
    if (n < 0) return "(not Base64)";
    bytes.resize(static_cast<std::size_t>(n));
    // EVP_DecodeBlock counts the padding as data.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) bytes.pop_back();
    return bytes;
}

// The job id in /api/driver/jobs/<id>/lines.
std::string jobIdOf(const std::string& path) {
    const std::string prefix = "/api/driver/jobs/";
    // The search starts after the prefix, whose own slashes would match otherwise. In
    // "/api/driver/jobs/42/lines" the prefix is 17 characters long and the next slash is at 19, so
    // the id is the 2 characters "42".
    const std::size_t end = path.find('/', prefix.size());
    return path.substr(prefix.size(), end - prefix.size());
}

// Splits "GET /api/driver/hello 503 try later" into the method, the path, status 503 and the body
// "try later". The method and path come back through the reference parameters, the rest in the
// reply. Throws when one of the first three words is missing or the status is not a number.
FakeReply parseReply(const std::string& text, std::string& method, std::string& path) {
    std::istringstream words(text);
    int status = 0;
    if (!(words >> method >> path >> status)) throw std::runtime_error("--reply needs METHOD PATH STATUS");
    std::string body;
    // std::ws drops the spaces between the status and the body; spaces within the body stay.
    // Without a body the read fails and leaves it empty, which is allowed.
    std::getline(words >> std::ws, body);
    return FakeReply::text(status, body);
}

// What the command line asked for. parseArgs fills it before any server exists, and main then
// applies it to the servers.
struct Settings {
    // In command-line order, which is also the order of queueing; --attach changes the last
    // element.
    std::vector<json> jobs;
    std::map<std::string, std::string> files;  // name -> bytes, served at /files/<name>
    std::optional<std::string> providerAnswer;
    std::optional<json> greeting;
    // Kept as typed: parseArgs only checks them, and main parses them again when it sets the
    // replies.
    std::vector<std::string> replies;
    bool holdHello = false;
    bool reportPolls = false;
    std::optional<qbr::testkit::FakeServer::Tls> tls;
};

// Goes through the arguments from left to right, so order counts: --attach belongs to the job
// before it. Jobs, files and replies add up, while a repeated --provider, --greeting or --tls
// replaces the earlier one. Errors, including those of json::parse, leave as exceptions, which
// main prints with the usage.
Settings parseArgs(int argc, char** argv) {
    Settings settings;
    std::int64_t nextId = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i onto it, so that the loop does not read the value as
        // an option. The value is taken as it is, even when it begins with "--".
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
            // The label is the file name without folder and extension, "demo" for "/tmp/demo.js".
            // The script's text itself is the payload.
            json job = {{"job_id", nextId++},
                        {"label", std::filesystem::path(file).stem().string()},
                        {"kind", "run"},
                        {"payload", readFile(file)}};
            if (space) job["task_space"] = *space;
            settings.jobs.push_back(std::move(job));
        } else if (arg == "--attach") {
            const std::string text = value();
            const std::size_t equals = text.find('=');
            // The check for a job must come before jobs.back() below, which is undefined on an
            // empty vector.
            if (equals == std::string::npos || settings.jobs.empty()) {
                throw std::runtime_error("--attach needs NAME=PATH after a job");
            }
            // The first '=' separates, so the path may contain more of them but the name may not.
            const std::string name = text.substr(0, equals);
            const std::string bytes = readFile(text.substr(equals + 1));
            settings.files[name] = bytes;
            // The hash is taken from the very bytes that main's file route will serve. Indexing
            // "files" creates a null on the first attachment, and push_back turns that into an
            // array.
            settings.jobs.back()["files"].push_back({{"name", name}, {"url", "/files/" + name}, {"sha256", sha256Hex(bytes)}});
        } else if (arg == "--llm-job") {
            // The payload is dumped below to a JSON text inside the job record; it is not a nested
            // object.
            const json payload = {{"v", 1}, {"prompt", value()}, {"model", "deepseek-chat"}, {"role", "demo"}};
            // The id is used twice, in job_id and in the label, so the counter moves on only
            // afterwards: job 2 is labelled "llm-2".
            settings.jobs.push_back({{"job_id", nextId}, {"label", "llm-" + std::to_string(nextId)}, {"kind", "llm"},
                                     {"payload", payload.dump()}});
            ++nextId;
        } else if (arg == "--job") {
            // The record keeps the job_id it brings. The counter moves on all the same, so a
            // --browser-job after one --job gets id 2.
            settings.jobs.push_back(json::parse(value()));
            ++nextId;
        } else if (arg == "--provider") {
            settings.providerAnswer = value();
        } else if (arg == "--greeting") {
            settings.greeting = json::parse(value());
        } else if (arg == "--reply") {
            // Parsed here only to find a malformed reply before a server starts; the results are
            // dropped.
            settings.replies.push_back(value());
            std::string method, path;
            parseReply(settings.replies.back(), method, path);
        } else if (arg == "--hold-hello") {
            settings.holdHello = true;
        } else if (arg == "--report-polls") {
            settings.reportPolls = true;
        } else if (arg == "--tls") {
            // This option takes two arguments, and the certificate must be taken before the key.
            std::string cert = value();
            settings.tls = qbr::testkit::FakeServer::Tls{std::move(cert), value()};
        } else if (arg == "--help" || arg == "-h") {
            // Ends the program at once, without looking at the arguments that follow. A bad option
            // before it has already thrown.
            std::fputs(usage, stdout);
            std::exit(0);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    return settings;
}

// Prints each line of an upload; an LLM answer's chunks are decoded once its end line arrives.
class LinesReport {
public:
    // Keeps only a reference, so the Printer has to outlive this object.
    explicit LinesReport(Printer& out) : out_(out) {}

    // Runs in the handler of the lines route. Parsing is told not to throw: a malformed body
    // becomes a discarded value, which is not an object, and so ends in the "not a list" message
    // with the raw body.
    void received(const RecordedRequest& request) {
        const std::string id = jobIdOf(request.path());
        const json body = json::parse(request.body, nullptr, false);
        // contains() has to come first, because indexing a const json with a missing key is
        // undefined.
        const json* lines = body.is_object() && body.contains("lines") ? &body["lines"] : nullptr;
        if (!lines || !lines->is_array()) {
            out_.line("job " + id + " sent lines that are not a list: " + request.body);
            return;
        }
        for (const json& item : *lines) {
            // Strings are printed without quotes; another JSON value is shown as its JSON text.
            const std::string line = item.is_string() ? item.get<std::string>() : item.dump();
            out_.line("job " + id + " | " + line);
            // Held while printing below, so lock_ is taken before the Printer's lock. Printer
            // knows nothing of lock_, so the two cannot be taken in the opposite order.
            std::lock_guard<std::mutex> guard(lock_);
            // The marker is 12 characters long. Chunks are joined before decoding, since one need
            // not be whole Base64: "aGVs" and "bG8=" give "aGVsbG8=", printed as "hello" at the
            // end line.
            if (line.starts_with("__LLMCHUNK__")) chunks_[id] += line.substr(12);
            if (line.starts_with("__LLMEND__ ")) {
                out_.line("job " + id + " answer: " + base64Decode(chunks_[id]));
                // Dropped so that a later answer under the same job id starts empty.
                chunks_.erase(id);
            }
        }
    }

private:
    Printer& out_;
    std::mutex lock_;
    std::map<std::string, std::string> chunks_;  // guarded by lock_; job id -> Base64 so far
};

// Prints, for instance, job 3 complete: exit code 1, error "timeout"; the quotes come from dump().
// A body without exit_code, or one that is not JSON, shows "?", and a null error is left out.
void reportComplete(Printer& out, const RecordedRequest& request) {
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
    // Blocked before the servers start their threads, so that only sigwait below takes them.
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

    // Declared outside the block below because the handlers refer to both: the server is destroyed
    // at the block's end, before them.
    Printer out;
    LinesReport lines(out);
    {
        qbr::testkit::FakeServer server(settings.tls);
        const json greeting = settings.greeting.value_or(qbr::testkit::FakeServer::defaultGreeting());
        const bool hold = settings.holdHello;
        server.route("GET", "/api/driver/hello", [&out, &server, greeting, hold](const RecordedRequest& request) {
            // Only the last four characters of the header are printed, enough to tell tokens apart
            // without showing one.
            const std::string auth = request.header("Authorization").value_or("");
            const std::string tail = auth.size() > 4 ? auth.substr(auth.size() - 4) : auth;
            out.line("hello from driver " + request.header("X-QBR-Driver-Version").value_or("?") + " (protocol " +
                     request.header("X-QBR-Driver-Protocol").value_or("?") + "), token …" + tail);
            // Held until the server stops: the driver sees a greeting that never ends.
            if (hold) server.waitFor([] { return false; }, 24 * 3600.0);
            return FakeReply::json(greeting);
        });
        // The pattern admits digits only and requires the trailing part, which is the form jobIdOf
        // expects.
        server.route("POST", "/api/driver/jobs/[0-9]+/lines", [&lines](const RecordedRequest& request) {
            lines.received(request);
            return FakeReply::json({{"ok", true}});
        });
        server.route("POST", "/api/driver/jobs/[0-9]+/complete", [&out](const RecordedRequest& request) {
            reportComplete(out, request);
            return FakeReply::json({{"ok", true}});
        });
        // The handler gets its own copy of the map, so connection threads do not touch settings.
        const auto files = settings.files;
        server.route("GET", "/files/.+", [&out, files](const RecordedRequest& request) {
            const std::string name = request.path().substr(std::string("/files/").size());
            const auto found = files.find(name);
            if (found == files.end()) return FakeReply::text(404, "no such file");
            out.line("file " + name + " downloaded (" + std::to_string(found->second.size()) + " bytes)");
            FakeReply reply = FakeReply::text(200, found->second);
            reply.headers.push_back({"Content-Type", "application/octet-stream"});
            return reply;
        });
        if (settings.reportPolls) {
            server.route("GET", "/api/driver/poll", [&out, &server](const RecordedRequest& request) {
                // Printed before pollReply is asked, so the line appears when the poll arrives and
                // not when it is answered.
                out.line("poll " + request.target);
                return server.pollReply(request);
            });
        }
        for (const std::string& text : settings.replies) {
            std::string method, path;
            // Cannot fail here: parseArgs has already parsed the same text.
            FakeReply reply = parseReply(text, method, path);
            server.setReply(method, path, std::move(reply));
        }
        // Queued before the URL is printed, so a driver started on seeing that line finds the jobs
        // waiting.
        for (const json& job : settings.jobs) server.queueJob(job);

        // Declared after the server and therefore destroyed before it.
        std::unique_ptr<qbr::testkit::FakeProvider> provider;
        if (settings.providerAnswer) {
            provider = std::make_unique<qbr::testkit::FakeProvider>();
            provider->setDefaultCompletion(qbr::testkit::FakeProvider::Reply::answer(*settings.providerAnswer,
                                                                                    "deepseek-chat"));
        }

        out.line("listening on " + server.url());
        if (provider) out.line("provider on " + provider->baseURL());
        int signal = 0;
        // The blocked signals stay pending until this call takes one, so one that came during the
        // setup is not lost.
        sigwait(&stopSignals, &signal);
        out.line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    }
    return 0;
}
