#include "runtime/llm_run.h"

#include "base/constants.h"
#include "base/errors.h"
#include "base/event.h"
#include "base/log.h"
#include "base/outside_text.h"
#include "base/py_json.h"
#include "base/periodic_task.h"
#include "llm/chat_client.h"
#include "llm/llm_errors.h"
#include "llm/llm_payload.h"
#include "protocol/api.h"
#include "protocol/lines_reply.h"
#include "protocol/server_error.h"
#include "runtime/driver.h"
#include "runtime/worker.h"

#include <openssl/evp.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qbr {
namespace {

constexpr std::size_t kChunkChars = 8000;
// A role or model name quoted in a log line keeps at most this many characters.
constexpr std::size_t kNameLimit = 100;
constexpr const char* kChunkMark = "__LLMCHUNK__";
constexpr const char* kEndMark = "__LLMEND__ ";

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; a reply is far below that, but feed it in slices anyway.
    constexpr std::size_t kSlice = 3 * (1u << 20);
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
        const std::size_t n = std::min(kSlice, bytes.size() - at);
        written += static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

std::string endLine(JV::Object members) {
    return kEndMark + PyJSON::write(JV::object(std::move(members)));
}

std::string configEndLine(const std::string& message) {
    return endLine({{"ok", JV::boolean(false)},
                    {"category", JV::string(LLMCallError::categoryName(LLMCallError::Category::config))},
                    {"message", JV::string(message)},
                    {"retryable", JV::boolean(false)}});
}

void addUsage(JV::Object& members, const ChatClient& client) {
    JV::Object usage = client.lastUsage();
    if (!usage.empty()) members.emplace_back("usage", JV::object(std::move(usage)));
}

}  // namespace

LLMRun::LLMRun(Worker& worker) : worker_(worker), driver_(worker.driver()) {}

LLMRun::~LLMRun() = default;

std::vector<std::string> llmChunkLines(std::string_view text) {
    const std::string encoded = base64(text);
    std::vector<std::string> lines;
    lines.reserve((encoded.size() + kChunkChars - 1) / kChunkChars);
    for (std::size_t at = 0; at < encoded.size(); at += kChunkChars)
        lines.push_back(kChunkMark + encoded.substr(at, kChunkChars));
    return lines;
}

// How the provider call ended.
struct LLMRun::ProviderResult {
    std::optional<std::string> content;
    std::optional<std::string> model;
    bool cancelled = false;
    std::optional<LLMCallError> error;
};

void LLMRun::run() {
    std::optional<LLMPayload> payload = readPayload();
    if (!payload) return;
    // Both come from the job and are quoted in log lines.
    const std::string roleText = outsideText(payload->role(), kNameLimit);
    const std::string role = roleText.empty() ? "?" : roleText;
    const std::string model = payload->model();

    if (driver_.llmKey().empty()) return endForMissingKey(role);
    const std::shared_ptr<ChatClient> client = makeClient();
    if (!client) return;

    worker_.log().info("job " + std::to_string(worker_.jobId()) + " [llm] role=" + role + " model=" + outsideText(model, kNameLimit) + " (" +
               std::to_string(payload->prompt().size()) + " bytes prompt)");

    std::optional<ServerError> lost;
    ProviderResult result;
    try {
        result = callProvider(*client, *payload);
    } catch (const ServerError& e) {
        lost = e;
    }
    if (!lost) lost = deliver(result, *client, model);
    if (lost) loseServer(*lost);
    worker_.completeJob();
}

LLMRun::ProviderResult LLMRun::callProvider(ChatClient& client, const LLMPayload& payload) {
    struct Close {
        LLMRun& owner;
        ChatClient& client;
        ~Close() {
            client.close();
            std::lock_guard<std::mutex> guard(owner.lock_);
            owner.client_.reset();
        }
    } close{*this, client};
    // Whatever a beat throws ends the call and leaves as it was thrown: a lost server, a refused
    // token or an engine fault is the job's, not the provider's.
    std::exception_ptr beatFailure;
    PeriodicTask beating(driver_.timings().heartbeat, [&] {
        try {
            beat();
        } catch (...) {
            beatFailure = std::current_exception();
            throw;
        }
    });
    ProviderResult result;
    try {
        ChatClient::Completion completion = client.complete(payload.request(), &beating);
        result.content = std::move(completion.content);
        result.model = std::move(completion.model);
    } catch (const LLMCancelled&) {
        result.cancelled = true;
    } catch (const LLMCallError& e) {
        result.error = e;
    } catch (const std::exception& e) {
        if (beatFailure) throw;
        result.error = LLMCallError(LLMCallError::Category::transient,
                                    "driver error: " + pyTypeName(e) + ": " + describe(e), false);
    } catch (...) {
        if (beatFailure) throw;
        result.error = LLMCallError(LLMCallError::Category::transient, "driver error: unknown error", false);
    }
    return result;
}

std::optional<LLMPayload> LLMRun::readPayload() {
    try {
        return LLMPayload::parse(worker_.job().payload);
    } catch (const PyError& e) {
        // The server gets the reason as it came; the log line quotes it escaped and cut.
        const std::string err = "bad llm payload: " + e.message();
        worker_.failJob(outsideText(err), err);
        return std::nullopt;
    }
}

void LLMRun::endForMissingKey(const std::string& role) {
    worker_.log().warn("job " + std::to_string(worker_.jobId()) + " [llm] role=" + role + ": " + DriverConstants::noLLMKeyMessage);
    try {
        endWithoutProvider(DriverConstants::noLLMKeyMessage);
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) throw;
        worker_.log().error(worker_.logPrefix() + "could not report the missing key: " + e.message());
    }
    worker_.setExitCode(1);
}

void LLMRun::endWithoutProvider(const std::string& message) {
    worker_.setErr(message);
    Api& api = driver_.api();
    worker_.post([&] { api.lines(worker_.jobId(), {configEndLine(message)}); });
    worker_.post([&] { api.complete(worker_.jobId(), 1, worker_.err()); });
}

std::shared_ptr<ChatClient> LLMRun::makeClient() {
    // Outside the try below: a session whose thread cannot be started is the engine's failure,
    // not the base URL's.
    std::shared_ptr<HttpSession> session = driver_.providerSession();
    std::shared_ptr<ChatClient> client;
    try {
        client = std::make_shared<ChatClient>(
            driver_.llmKey(), driver_.llmBase(),
            [&driver = driver_](const std::string& line) { driver.log().info(line); }, driver_.timings(),
            std::move(session));
    } catch (const PyError& e) {
        const std::string err = "bad LLM base URL: " + e.message();
        worker_.log().error(worker_.logPrefix() + err);
        endWithoutProvider(err);
        worker_.setExitCode(1);
        return nullptr;
    }
    bool killedEarly = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        client_ = client;
        killedEarly = cancelled_;
    }
    // A kill that came before the client was stored had nothing to cancel; the call must not run.
    if (killedEarly) client->cancel();
    return client;
}

void LLMRun::beat() {
    Api& api = driver_.api();
    const LinesReply reply = worker_.post([&] { return LinesReply::from(api.lines(worker_.jobId(), {})); });
    if (reply.cancel && !worker_.cancelled()) {
        worker_.log().warn(worker_.logPrefix() + "cancel requested — closing the provider call");
        worker_.kill();
    }
    if (driver_.stopping().isSet() && !worker_.cancelled()) worker_.kill();
}

std::optional<ServerError> LLMRun::deliver(const ProviderResult& result, const ChatClient& client,
                                           const std::string& model) {
    if (worker_.cancelled() || result.cancelled) {
        worker_.setExitCode(143);
        return std::nullopt;
    }
    std::vector<std::string> lines;
    std::int32_t code;
    if (result.error) {
        const LLMCallError& e = *result.error;
        const char* category = LLMCallError::categoryName(e.category());
        worker_.setErr(category + (": " + e.message()));
        JV::Object end{{"ok", JV::boolean(false)},
                       {"category", JV::string(category)},
                       {"message", JV::string(e.message())},
                       {"retryable", JV::boolean(e.retryable())}};
        addUsage(end, client);
        lines.push_back(endLine(std::move(end)));
        code = 1;
    } else {
        lines = llmChunkLines(result.content.value_or(""));
        JV::Object end{{"ok", JV::boolean(true)}, {"model", JV::string(result.model.value_or(model))}};
        addUsage(end, client);
        lines.push_back(endLine(std::move(end)));
        code = 0;
    }
    try {
        worker_.post([&] { driver_.api().lines(worker_.jobId(), lines); });
    } catch (const ServerError& e) {
        return e;
    }
    worker_.setExitCode(code);
    return std::nullopt;
}

void LLMRun::loseServer(const ServerError& lost) {
    worker_.kill();
    if (lost.kind() == ServerError::Kind::auth) {
        worker_.setErr("driver token revoked mid-job");
        throw lost;
    }
    worker_.log().error(worker_.logPrefix() + "lost the server, dropping the provider call: " + lost.message());
    worker_.setExitCode(143);
    worker_.setErr("driver lost the server mid-job");
}

PendingKill LLMRun::cancel() {
    std::shared_ptr<ChatClient> client;
    {
        std::lock_guard<std::mutex> guard(lock_);
        cancelled_ = true;
        client = client_;
    }
    if (client) client->cancel();
    return {};
}

}  // namespace qbr
