// The LLM half of Worker: one chat completion with the user's key, made on a provider thread of
// its own while the worker thread keeps the job alive on the server, then sent back as Base64
// chunk lines and one end line.

#include "base/constants.h"
#include "base/errors.h"
#include "base/event.h"
#include "base/log.h"
#include "base/py_json.h"
#include "base/py_value.h"
#include "llm/chat_client.h"
#include "protocol/api.h"
#include "runtime/driver.h"
#include "runtime/worker.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qbr {
namespace {

// A multiple of 4, so each chunk cut from the Base64 text decodes on its own: 8000 characters
// carry 6000 bytes.
constexpr std::size_t kChunkChars = 8000;
constexpr const char* kChunkMark = "__LLMCHUNK__";
// Ends in a space, which parts the mark from the JSON after it; the chunk mark has none, its
// Base64 follows directly.
constexpr const char* kEndMark = "__LLMEND__ ";

std::string base64(std::string_view bytes) {
    // Four characters for every started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length; a reply is far below that, but feed it in slices anyway.
    constexpr std::size_t kSlice = 3 * (1u << 20);
    std::size_t written = 0;
    // The slice length is a multiple of 3, so padding can appear only at the end of the last slice
    // and the joined pieces read as one Base64 text. EVP_EncodeBlock also writes a NUL after each
    // piece, which the next slice overwrites or which falls on the string's own terminator.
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
                    {"category", JV::string("config")},
                    {"message", JV::string(message)},
                    {"retryable", JV::boolean(false)}});
}

// Leaves the member out altogether when the client has no usage to give, rather than sending an
// empty object.
void addUsage(JV::Object& members, const ChatClient& client) {
    JV::Object usage = client.lastUsage();
    if (!usage.empty()) members.emplace_back("usage", JV::object(std::move(usage)));
}

std::string textOrEmpty(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    return pyTruthy(value) ? pyStr(value).value_or("") : std::string();
}

// What the provider thread leaves for the worker: written before done is set, read after.
struct ProviderResult {
    std::optional<std::string> content;
    std::optional<std::string> model;
    // Kept apart from error because a cancelled call sends no end line, while a failed one does.
    bool cancelled = false;
    std::optional<LLMCallError> error;
};

}  // namespace

// Encodes the whole text first and cuts afterwards: 20000 Base64 characters become lines of 8000,
// 8000 and 4000. Empty text gives no lines at all, so such a reply consists of its end line alone.
std::vector<std::string> llmChunkLines(std::string_view text) {
    const std::string encoded = base64(text);
    std::vector<std::string> lines;
    lines.reserve((encoded.size() + kChunkChars - 1) / kChunkChars);
    for (std::size_t at = 0; at < encoded.size(); at += kChunkChars)
        lines.push_back(kChunkMark + encoded.substr(at, kChunkChars));
    return lines;
}

nlohmann::json Worker::parseLLMPayload(const std::string& payload) {
    // With false as the last argument a syntax error does not throw but yields a discarded value,
    // which is turned into a PyError below, the one type runLLM catches here.
    nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    // The server reads these texts as Python's json module words them.
    if (value.is_discarded()) throw PyError("ValueError", "Expecting value: line 1 column 1 (char 0)");
    if (!value.is_object()) throw PyError("ValueError", "payload is not a JSON object");
    const nlohmann::json* version = member(value, "v");
    // Compared as a double, so both 1 and 1.0 pass; the string "1" and true are not numbers and
    // are refused.
    if (version == nullptr || !version->is_number() || version->get<double>() != 1.0)
        throw PyError("ValueError", "unsupported payload version " + pyReprValue(version));
    // The prompt is checked first, so a payload lacking both is reported as missing its prompt.
    for (const char* key : {"prompt", "model"})
        if (!pyTruthy(member(value, key))) throw PyError("ValueError", std::string("missing ") + key);
    return value;
}

void Worker::cancelProviderCall(const std::shared_ptr<ChatClient>& client) {
    client->cancel();
}

// Checks the payload, the key and the base URL before any thread exists, then starts the provider
// thread, sends beats until it is done, uploads the result and completes the job. A refused token
// is thrown out of here, and the worker's end then revokes it in the driver.
void Worker::runLLM() {
    const std::string id = std::to_string(jobId());
    LogSink& log = driver_->log();
    Api& api = driver_->api();

    nlohmann::json payload;
    try {
        payload = parseLLMPayload(job_.payload);
    } catch (const PyError& e) {
        // Set before the report, which reads err_ when it is sent.
        err_ = "bad llm payload: " + e.message();
        log.error("job " + id + ": " + *err_);
        post([&] { api.complete(jobId(), 127, err_); });
        exitCode_ = 127;
        return;
    }
    const std::string roleText = textOrEmpty(payload, "role");
    const std::string role = roleText.empty() ? "?" : roleText;
    // Logged, and also named in the end line when the provider's reply names no model.
    const std::string model = pyStr(member(payload, "model")).value_or("");

    // An end line the server can show, for a job that cannot reach the provider at all.
    const auto deliverConfigFailure = [&](const std::string& message) {
        // The end line goes before the completion, and each has its own retries, so repeating the
        // completion does not send the line again. Callers set err_ first, since the completion
        // carries it.
        post([&] { api.lines(jobId(), {configEndLine(message)}); });
        post([&] { api.complete(jobId(), 1, err_); });
    };

    if (driver_->llmKey().empty()) {
        log.warn("job " + id + " [llm] role=" + role + ": " + DriverConstants::noLLMKeyMessage);
        err_ = DriverConstants::noLLMKeyMessage;
        try {
            deliverConfigFailure(*err_);
        } catch (const ServerError& e) {
            if (e.kind() == ServerError::Kind::auth) throw;
            log.error("job " + id + ": could not report the missing key: " + e.message());
        }
        exitCode_ = 1;
        return;
    }

    std::shared_ptr<ChatClient> client;
    try {
        client = std::make_shared<ChatClient>(
            driver_->llmKey(), driver_->llmBase(),
            [driver = driver_](const std::string& line) { driver->log().info(line); }, driver_->timings());
    } catch (const PyError& e) {
        err_ = "bad LLM base URL: " + e.message();
        log.error("job " + id + ": " + *err_);
        deliverConfigFailure(*err_);
        exitCode_ = 1;
        return;
    }

    bool killedEarly = false;
    {
        // The client is stored and the flag read under one lock, the one a kill takes to set the
        // flag: a kill is either seen here or comes when the client is already in place.
        std::lock_guard<std::mutex> guard(stateLock_);
        llmClient_ = client;
        killedEarly = cancelled_;
    }
    // A kill that came before the client was stored had nothing to cancel; the call must not run.
    if (killedEarly) client->cancel();

    const std::string prompt = pyStr(member(payload, "prompt")).value_or("");
    log.info("job " + id + " [llm] role=" + role + " model=" + model + " (" + std::to_string(prompt.size()) +
             " bytes prompt)");

    auto result = std::make_shared<ProviderResult>();
    auto done = std::make_shared<Event>();
    // Nothing may escape this thread: an uncaught exception would terminate the process, and
    // without done being set the worker would wait forever.
    std::thread provider([client, payload, result, done, name = "llm-" + id] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        try {
            ChatClient::Completion completion = client->complete(payload);
            result->content = std::move(completion.content);
            result->model = std::move(completion.model);
        } catch (const LLMCancelled&) {
            result->cancelled = true;
        } catch (const LLMCallError& e) {
            result->error = e;
        } catch (const std::exception& e) {
            result->error = LLMCallError("transient", "driver error: " + pyTypeName(e) + ": " + describe(e), false);
        } catch (...) {
            result->error = LLMCallError("transient", "driver error: unknown error", false);
        }
        done->set();
    });

    // Whatever way this function is left from here on, the provider thread has ended and the
    // client is closed before it returns. Leaving by an error abandons the call, so it is
    // cancelled rather than waited out.
    struct Cleanup {
        Worker& worker;
        const std::shared_ptr<ChatClient>& client;
        Event& done;
        std::thread& provider;
        // Counted when the guard is built and compared in its destructor: a higher count there
        // means the function is being left by an exception, a plain return leaves it equal.
        const int uncaught = std::uncaught_exceptions();
        ~Cleanup() {
            if (std::uncaught_exceptions() > uncaught) client->cancel();
            done.wait();
            // Joined before the client is closed, so the provider thread can no longer be using
            // it. The guard is declared after the thread and so destroyed first; a std::thread
            // destroyed while still joinable would terminate the process.
            provider.join();
            client->close();
            std::lock_guard<std::mutex> guard(worker.stateLock_);
            worker.llmClient_.reset();
        }
    } cleanup{*this, client, *done, provider};

    // The flag is set first, so the loop below does not cancel twice, and the lock is released
    // before the client is called.
    const auto cancelCall = [&] {
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            cancelled_ = true;
        }
        client->cancel();
    };

    std::optional<ServerError> lost;
    // Wakes as soon as the provider is done, so a call shorter than one heartbeat sends no beat.
    while (!done->wait(driver_->timings().heartbeat)) {
        nlohmann::json reply;
        try {
            reply = post([&] { return api.lines(jobId(), {}); });
        } catch (const ServerError& e) {
            // Kept rather than handled here, so that a failed beat and a failed upload share one
            // ending below. The result is not read on that path, as the provider thread may still
            // be writing it.
            lost = e;
            break;
        }
        if (LinesReply::from(reply).cancel && !cancelled()) {
            log.warn("job " + id + ": cancel requested — closing the provider call");
            // The loop goes on after a cancel: beats continue until the provider thread has really
            // ended.
            cancelCall();
        }
        if (driver_->stopping().isSet() && !cancelled()) cancelCall();
    }

    if (!lost) {
        // The provider thread has finished: its result is complete and no longer written.
        if (cancelled() || result->cancelled) {
            exitCode_ = 143;
        } else {
            std::vector<std::string> lines;
            std::int32_t code;
            if (result->error) {
                const LLMCallError& e = *result->error;
                err_ = e.category() + ": " + e.message();
                JV::Object end{{"ok", JV::boolean(false)},
                               {"category", JV::string(e.category())},
                               {"message", JV::string(e.message())},
                               {"retryable", JV::boolean(e.retryable())}};
                addUsage(end, *client);
                lines.push_back(endLine(std::move(end)));
                code = 1;
            } else {
                lines = llmChunkLines(result->content.value_or(""));
                JV::Object end{{"ok", JV::boolean(true)}, {"model", JV::string(result->model.value_or(model))}};
                addUsage(end, *client);
                lines.push_back(endLine(std::move(end)));
                code = 0;
            }
            try {
                // Chunks and end line travel in one call, so a retry repeats them together. The
                // exit code is kept only once they are delivered; a failure falls through to the
                // lost-server ending.
                post([&] { api.lines(jobId(), lines); });
                exitCode_ = code;
            } catch (const ServerError& e) {
                lost = e;
            }
        }
    }

    if (lost) {
        cancelCall();
        if (lost->kind() == ServerError::Kind::auth) {
            err_ = "driver token revoked mid-job";
            // No completion is attempted with a refused token; the guard above cancels the call
            // and joins its thread on the way out.
            throw *lost;
        }
        log.error("job " + id + ": lost the server, dropping the provider call: " + lost->message());
        exitCode_ = 143;
        err_ = "driver lost the server mid-job";
    }

    try {
        // The exit code is set on every path that gets here. After a lost server this is one more
        // try, with a retry window of its own.
        post([&] { api.complete(jobId(), *exitCode_, err_); });
        reportFinished();
    } catch (const ServerError& e) {
        if (e.kind() == ServerError::Kind::auth) throw;
        log.error("job " + id + ": could not report completion: " + e.message());
    }
}

}  // namespace qbr
