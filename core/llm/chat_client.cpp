/*
 * Turns a job's decoded JSON payload into a chat-completions request, sends it to the provider,
 * and sorts the outcome into a completion or a typed error. complete() owns the time budget and
 * the single retry; each attempt goes through once(), which builds the body with chatBody(), sends
 * it with http() and has decodeReply() judge the answer. http() registers the request in flight
 * under lock_, so that cancel() and close() can reach it from another thread; they also set
 * ended_, which wakes pause(). validate() shares http() but turns what it throws into a KeyCheck.
 */
#include "llm/chat_client.h"

#include "base/constants.h"
#include "base/clock_span.h"
#include "base/errors.h"
#include "base/json_read.h"
#include "base/outside_text.h"
#include "base/py_value.h"
#include "base/text.h"
#include "base/utf8.h"
#include "llm/llm_errors.h"
#include "protocol/http.h"
#include "protocol/url.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

namespace qbr {
namespace {

using Clock = std::chrono::steady_clock;
using Category = LLMCallError::Category;

// The longest a whole provider exchange may last; each request's own time limit (what is left of
// the job's budget) bounds a completion in practice.
constexpr double kExchangeCap = 604800.0;
// A retry is only worth it when this much of the budget is left.
constexpr double kRetryFloor = 10.0;
// The budget in seconds when timeout_seconds is absent, not a number, or exactly 0.
constexpr double kDefaultBudget = 600.0;
// A job may give a call at most a day; a larger budget is taken as that one (a budget already
// spent, zero or less, fails the call before anything is sent).
constexpr double kLongestBudget = 86400.0;
constexpr double kValidateTimeout = 20.0;
constexpr std::int64_t kDefaultMaxTokens = 4096;
// The most of a provider's reply that is read: a completion of even a very large max_tokens is a
// few megabytes of JSON.
constexpr std::size_t kReplyLimit = std::size_t{16} << 20;
// A role or model name quoted in a log line keeps at most this many characters.
constexpr std::size_t kRoleLimit = 100;

// True when the text begins with a scheme, "://" and an authority. libcurl is lenient here and
// would read "https:///v1" as the host "v1".
bool hasAuthority(const std::string& text) {
    const std::size_t colon = text.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    const std::size_t after = colon + 3;
    return after < text.size() && text[after] != '/' && text[after] != '?' && text[after] != '#';
}

// The URL as the transfer reads it, when it names its own scheme and an authority.
std::optional<Url> parseUrl(const std::string& text) {
    if (!hasAuthority(text)) return std::nullopt;
    std::optional<Url> url = Url::parse(text);
    if (!url || !url->schemeWritten()) return std::nullopt;
    return url;
}

// Clock is steady, so a change of the system's wall clock does not alter elapsed times or
// deadlines.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double secondsUntil(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

std::string wholeSeconds(double seconds) {
    // A job's budget may be any number; llround of one past the integers' range has no value.
    return std::to_string(std::llround(std::clamp(seconds, -1e15, 1e15)));
}

// --- the request -------------------------------------------------------------------------------

std::string textOf(const nlohmann::json& request, std::string_view key) {
    // A falsy value reads as empty text, which makes complete() log the role as "?" and chatBody()
    // leave the system message out.
    const nlohmann::json* value = member(request, key);
    return pyTruthy(value) ? pyStr(value).value_or("") : std::string();
}

// nlohmann counts neither booleans nor numeric strings as numbers, so true and "30" both fail here
// and the caller's default applies.
bool isPlainNumber(const nlohmann::json* value) {
    return value != nullptr && value->is_number();
}

JV chatBody(const nlohmann::json& request) {
    const std::string system = textOf(request, "system");
    const std::string prompt = textOf(request, "prompt");

    JV::Array messages;
    auto message = [](const char* role, const std::string& content) {
        return JV::object({{"role", JV::string(role)}, {"content", JV::string(content)}});
    };
    // The system message goes first and only when it has text; the user message is sent in every
    // case.
    if (!system.empty()) messages.push_back(message("system", system));
    messages.push_back(message("user", prompt));

    // The default stands both for a falsy max_tokens, such as 0, and for one that pyInt cannot
    // turn into an integer.
    std::int64_t maxTokens = kDefaultMaxTokens;
    if (const nlohmann::json* value = member(request, "max_tokens"); pyTruthy(value)) {
        if (auto parsed = pyInt(value)) maxTokens = *parsed;
    }
    const nlohmann::json* temperature = member(request, "temperature");

    // A temperature that is not a number is sent as 0.0. Streaming is turned off because
    // decodeReply() parses the body as one JSON document.
    JV::Object body{
        {"model", JV::string(pyStr(member(request, "model")).value_or(""))},
        {"messages", JV::array(std::move(messages))},
        {"max_tokens", JV::integer(maxTokens)},
        {"temperature", JV::real(isPlainNumber(temperature) ? temperature->get<double>() : 0.0)},
        {"stream", JV::boolean(false)},
    };
    if (pyTruthy(member(request, "json_mode")))
        body.emplace_back("response_format", JV::object({{"type", JV::string("json_object")}}));
    // The thinking object is rebuilt from known members instead of being passed on: without a type
    // of "enabled" or "disabled" it is left out whole, and members other than type and a string
    // reasoning_effort are dropped.
    if (const nlohmann::json* thinking = member(request, "thinking"); thinking && thinking->is_object()) {
        const nlohmann::json* type = member(thinking, "type");
        if (type && type->is_string() && (*type == "enabled" || *type == "disabled")) {
            JV::Object members{{"type", JV::string(type->get<std::string>())}};
            if (const nlohmann::json* effort = member(thinking, "reasoning_effort"); effort && effort->is_string())
                members.emplace_back("reasoning_effort", JV::string(effort->get<std::string>()));
            body.emplace_back("thinking", JV::object(std::move(members)));
        }
    }
    return JV::object(std::move(body));
}

// What Python's str.isspace() and the \s of its str patterns take for white space, which the
// excerpt trims and collapses: Unicode's White_Space and the information separators U+001C..U+001F.
// An ill-formed sequence is never white space.
bool isPythonSpace(const UTF8Step& step) {
    return step.wellFormed() && (isUnicodeWhiteSpace(step.codePoint) || (step.codePoint >= 0x1C && step.codePoint <= 0x1F));
}

// The call's budget in seconds; absent when the request asks for more than kLongestBudget.
std::optional<double> budgetOf(const nlohmann::json& request) {
    const nlohmann::json* value = member(request, "timeout_seconds");
    // Zero means "not given" and yields 600 seconds, but a negative number is returned as it is,
    // and complete() then fails before sending. A request for 90000 is past 86400, so it comes
    // back absent and complete() logs that before using the cap.
    if (!isPlainNumber(value) || value->get<double>() == 0.0) return kDefaultBudget;
    const double asked = value->get<double>();
    if (asked > kLongestBudget) return std::nullopt;
    return asked;
}

// complete() throws this outside its try block or from within the handler, so its own retry logic
// does not catch it; the retryable mark is for the caller.
LLMCallError budgetExhausted(double budget) {
    return LLMCallError(Category::transient, "call budget of " + wholeSeconds(budget) + "s exhausted", true);
}

std::string oneDecimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// Drops the fraction toward zero, so 12.9 becomes 12 and -3.7 becomes -3; NaN becomes 0. The range
// must be checked before the cast, which has no defined result for a value that does not fit.
std::int64_t clampedInteger(double value) {
    if (std::isnan(value)) return 0;
    const double truncated = std::trunc(value);
    // The largest 64-bit integer has no exact double: this literal rounds up to 2^63, the first
    // value that no longer fits, hence >= and not >.
    if (truncated >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (truncated <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

ChatClient::ChatClient(std::string apiKey, std::string baseURL, Log log, Timings timings,
                       std::shared_ptr<HttpSession> session)
    : key_(std::move(apiKey)),
      baseURL_(trimmingTrailing(baseURL.empty() ? std::string(DriverConstants::llmDefaultBase) : std::move(baseURL),
                                '/')),
      log_(log ? std::move(log) : Log([](const std::string&) {})),
      timings_(timings) {
    const std::optional<Url> parts = parseUrl(baseURL_);
    const std::string scheme = parts ? asciiLower(parts->scheme()) : std::string();
    if (!parts || (scheme != "http" && scheme != "https") || parts->host().empty())
        throw PyError("ValueError",
                      "LLM base URL must be http(s)://host[:port][/path], got " + PyJSON::pyRepr(baseURL_));
    // http() builds each request URL from these four parts, not from baseURL_, which keeps the
    // spelling the caller gave apart from the trimmed slashes.
    scheme_ = scheme;
    host_ = asciiLower(parts->host());
    port_ = parts->port();
    prefix_ = trimmingTrailing(parts->path(), '/');
    session_ = session ? std::move(session) : makeSession(false);
}

// Because redirects are not followed, a 3xx comes back as an ordinary status: decodeReply()
// reports it as unexpected, validate() as unreachable, and the key is not sent on to the
// redirect's target.
std::shared_ptr<HttpSession> ChatClient::makeSession(bool eventLoop) {
    HttpSessionOptions options;
    options.anchors = std::nullopt;  // the platform's own trust
    options.followRedirects = false;
    options.exchangeCap = kExchangeCap;
    options.eventLoop = eventLoop;
    return HttpSession::make(std::move(options));
}

// Ends a request still in flight, but other threads must have left the client's methods before it
// is destroyed.
ChatClient::~ChatClient() {
    close();
}

// Sends one request and waits for its end. A reply with a positive status is returned whatever
// that status is, leaving its meaning to decodeReply() or validate(); a transport failure becomes
// a retryable LLMCallError, or LLMCancelled when the client was cancelled or closed meanwhile.
ChatClient::Response ChatClient::http(const std::string& method, const std::string& path,
                                      const std::optional<std::string>& body, double timeout,
                                      PeriodicTask* whileWaiting) {
    std::string url = scheme_ + "://" + host_;
    if (port_) url += ":" + std::to_string(*port_);
    url += prefix_ + path;
    if (!parseUrl(url)) throw LLMCallError(Category::transient, "provider unreachable: bad URL", true);

    HttpRequest request;
    request.method = method;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + key_}, {"Accept", "application/json"}};
    if (body) request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    // The time-out bounds the whole exchange, not only a silence: a provider that sends a byte
    // now and then must not hold a call past the job's budget.
    request.idleTimeout = timeout;
    request.timeLimit = timeout;
    request.bodyLimit = kReplyLimit;
    request.receiveBuffer = kSmallReceiveBuffer;
    request.whileWaiting = whileWaiting;

    std::shared_ptr<HttpCall> call;
    {
        // The flags are checked and the call is registered under one lock. A cancel() from another
        // thread therefore either has set its flag before the check or finds the call in task_;
        // with two separate locks it could fall between them and be lost.
        std::lock_guard<std::mutex> guard(lock_);
        if (cancelled_ || closed_) throw LLMCancelled();
        call = session_->prepare(std::move(request));
        task_ = call;
    }

    HttpResponse response;
    // The failure is kept for later instead of being translated in the handler, because forget()
    // must first say whether a cancel caused it.
    std::optional<TransportError> failure;
    try {
        response = call->perform();
    } catch (const TransportError& error) {
        failure = error;
    } catch (...) {
        // What the caller's whileWaiting threw ends the call as thrown.
        forget(call);
        throw;
    }

    // The answer counts only alongside a failure: a reply that arrived whole is returned even if a
    // cancel came in at the last moment.
    const bool cancelled = forget(call);

    if (failure) {
        if (cancelled) throw LLMCancelled();
        // The limit is rounded for the message, so an attempt given 599.98 seconds reads "600s".
        if (failure->kind() == TransportError::Kind::timedOut)
            throw LLMCallError(Category::transient, "provider timed out after " + wholeSeconds(timeout) + "s", true);
        throw LLMCallError(Category::transient, "provider unreachable: " + failure->name() + ": " + failure->what(), true);
    }
    if (response.status <= 0) throw LLMCallError(Category::transient, "provider unreachable: no response", true);
    return {response.status, std::move(response.body)};
}

// The comparison keeps one call's end from clearing another call that has since taken its place in
// task_. Both flags are read under the same lock that cancel() and close() set them under.
bool ChatClient::forget(const std::shared_ptr<HttpCall>& call) {
    std::lock_guard<std::mutex> guard(lock_);
    if (task_ == call) task_.reset();
    return cancelled_ || closed_;
}

// Makes one attempt and records the usage figures whether decodeReply() returns or throws, since a
// reply without usable content can still report tokens.
ChatClient::Completion ChatClient::once(const nlohmann::json& request, double timeout, PeriodicTask* whileWaiting) {
    const std::string body = PyJSON::write(chatBody(request));
    const Response response = http("POST", "/v1/chat/completions", body, timeout, whileWaiting);
    std::optional<JV::Object> usage;
    const auto keepUsage = [&] {
        // Absent means the reply was refused before its usage was read; the figures of the earlier
        // reply then stay in place.
        if (!usage) return;
        std::lock_guard<std::mutex> guard(lock_);
        lastUsage_ = std::move(*usage);
    };
    try {
        Completion completion = decodeReply(request, response.status, response.body, usage);
        keepUsage();
        return completion;
    } catch (...) {
        keepUsage();
        throw;
    }
}

ChatClient::Completion ChatClient::decodeReply(const nlohmann::json& request, int status, std::string_view body,
                                               std::optional<JV::Object>& usage) {
    const std::string code = std::to_string(status);

    // The order of these status tests matters: 429 has to be caught before the general 400 case,
    // which is final. So 429 and 503 are transient and retryable, 404 is a validation failure, and
    // 204 or 302 falls through to the last test, transient in category yet not retried.
    if (status == 401 || status == 403)
        throw LLMCallError(Category::permission, "provider rejected the key (HTTP " + code + ")", false);
    if (status == 429 || status >= 500)
        throw LLMCallError(Category::transient, "provider HTTP " + code + ": " + excerpt(body, 200), true);
    if (status >= 400)
        throw LLMCallError(Category::validation, "provider HTTP " + code + ": " + excerpt(body, 200), false);
    if (status != 200) throw LLMCallError(Category::transient, "unexpected provider HTTP " + code, false);

    const std::optional<nlohmann::json> parsed = tryReadJSON(body);
    if (!parsed || !parsed->is_object())
        throw LLMCallError(Category::transient, "unreadable provider reply: ValueError", true);
    const nlohmann::json& reply = *parsed;

    // Missing or non-array choices are treated as one empty choice, so the reply gets as far as
    // the usage figures and ends as an empty completion with finish_reason=None. An empty array,
    // or a first element that is not an object, fails before the usage is read.
    static const nlohmann::json kOneEmptyChoice = nlohmann::json::array({nlohmann::json::object()});
    const nlohmann::json* choices = member(reply, "choices");
    if (choices == nullptr || !choices->is_array()) choices = &kOneEmptyChoice;
    if (choices->empty() || !choices->front().is_object())
        throw LLMCallError(Category::transient, "unreadable provider reply: TypeError", true);
    const nlohmann::json& choice = choices->front();

    const nlohmann::json* message = member(choice, "message");
    const std::optional<std::string> content =
        message && message->is_object() ? pyStr(member(message, "content")) : std::nullopt;
    const std::optional<std::string> finishReason = pyStr(member(choice, "finish_reason"));

    // The model named in the reply wins over the one requested; the latter is kept when the reply
    // names none.
    std::string model = pyStr(member(request, "model")).value_or("");
    if (const nlohmann::json* named = member(reply, "model"); pyTruthy(named)) {
        if (auto text = pyStr(named)) model = *text;
    }

    // Set before the content is judged, so that once() still has the figures when an empty
    // completion throws below. A reply without a usage object yields an empty set, which replaces
    // the earlier figures.
    usage = usageJV(member(reply, "usage"));

    // Any text counts as success whatever the finish reason, so an answer cut off at max_tokens is
    // returned as it stands.
    if (content && !content->empty()) return {*content, model};
    // With no text at all, running out of tokens is a matter of the request's settings, so it is
    // not retried; other empty completions are.
    if (finishReason == "length")
        throw LLMCallError(
            Category::config, "empty completion (finish_reason=length) — raise the role's max_tokens or disable thinking", false);
    throw LLMCallError(Category::transient, "empty completion (finish_reason=" + finishReason.value_or("None") + ")", true);
}

void ChatClient::pause(double seconds, PeriodicTask* whileWaiting) {
    // A cancel during the pause wakes it; the next attempt then ends before it is sent.
    const auto end = deadlineAfter(seconds);
    // Each round sleeps until the pause ends or the task is due, whichever is sooner. With a 10
    // second pause and a task due every 4 seconds, it wakes at 4 and 8 to run the task and at 10
    // to return.
    for (;;) {
        const auto until = whileWaiting ? std::min(end, whileWaiting->due()) : end;
        if (ended_.wait(std::chrono::duration<double>(until - Clock::now()).count())) return;
        // Tested before the task is run, so a pause that is over returns without running it once
        // more.
        if (Clock::now() >= end) return;
        if (whileWaiting) whileWaiting->runIfDue();
    }
}

// Runs at most two attempts against one deadline. A success returns at once; a failure is logged,
// then either rethrown or followed by a pause and the second attempt.
ChatClient::Completion ChatClient::complete(const nlohmann::json& request, PeriodicTask* whileWaiting) {
    const std::string roleText = textOf(request, "role");
    // The role comes from the payload, so it passes through outsideText() and is cut to length
    // before it enters a log line.
    const std::string role = roleText.empty() ? "?" : outsideText(roleText, kRoleLimit);
    const std::optional<double> asked = budgetOf(request);
    if (!asked) {
        log_("llm " + role + ": timeout_seconds " + outsideText(pyStr(member(request, "timeout_seconds")).value_or("")) +
             " is out of range — using " + wholeSeconds(kLongestBudget) + "s");
    }
    const double budget = asked.value_or(kLongestBudget);
    // Fixed once, so both attempts and the pause draw on the same budget. If 600 seconds are given
    // and the first attempt fails after 200, the pause and the second attempt share the remaining
    // 400.
    const auto deadline = deadlineAfter(budget);
    // Counts characters, not bytes, of prompt and system text together, for the log line only.
    const std::size_t promptChars = utf8CharacterCount(pyStr(member(request, "prompt")).value_or("")) +
                                    utf8CharacterCount(pyStr(member(request, "system")).value_or(""));

    int attempt = 1;
    double remaining = secondsUntil(deadline);
    // A negative budget ends here, before anything is sent.
    if (remaining <= 0) throw budgetExhausted(budget);
    for (;;) {
        const auto attemptStart = Clock::now();
        try {
            Completion result = once(request, remaining, whileWaiting);
            log_("llm " + role + ": model=" + outsideText(result.model, kRoleLimit) +
                 " prompt_chars=" + std::to_string(promptChars) +
                 " reply_chars=" + std::to_string(utf8CharacterCount(result.content)) + " " +
                 oneDecimal(secondsSince(attemptStart)) + "s attempt=" + std::to_string(attempt));
            return result;
        } catch (const LLMCallError& error) {
            // Only LLMCallError is handled here. LLMCancelled is a separate type, as is whatever
            // whileWaiting throws, so both leave complete() without a log line or a retry.
            log_("llm " + role + ": attempt " + std::to_string(attempt) + " failed after " +
                 oneDecimal(secondsSince(attemptStart)) + "s (" + LLMCallError::categoryName(error.category()) +
                 (error.retryable() ? ", retryable" : "") + "): " + outsideText(error.message()));
            // The bare throw passes on the provider's own error, as does the one below: with 9
            // seconds left the caller learns why the attempt failed, not that the budget ran
            // short.
            if (attempt == 2 || !error.retryable()) throw;
            remaining = secondsUntil(deadline);
            if (remaining < kRetryFloor) throw;
            // At most a quarter of what is left goes to waiting: with 40 seconds left the pause is
            // 10 at the longest, leaving about 30 for the second attempt, and llmRetryPauseMax may
            // shorten it further.
            const double wait = std::min(remaining * 0.25, timings_.llmRetryPauseMax);
            if (wait > 0) pause(wait, whileWaiting);
            attempt = 2;
            // Measured again, because the pause and the task run during it have used up time.
            remaining = secondsUntil(deadline);
            if (remaining <= 0) throw budgetExhausted(budget);
        }
    }
}

ChatClient::KeyCheck ChatClient::validate() {
    try {
        const Response response = http("GET", "/models", std::nullopt, kValidateTimeout);
        // Only 200, 401 and 403 say anything about the key; another status, such as 429 or 500,
        // leaves the question open and is reported with a short excerpt of the body.
        if (response.status == 200) return KeyCheck::accepted();
        if (response.status == 401 || response.status == 403) return KeyCheck::rejected();
        return KeyCheck::unreachable("HTTP " + std::to_string(response.status) + " " + excerpt(response.body, 120));
    } catch (const LLMCancelled&) {
        // A cancel has its own handler because LLMCancelled is not an LLMCallError; the broader
        // handlers after these two keep other exceptions from leaving the method.
        return KeyCheck::unreachable("cancelled");
    } catch (const LLMCallError& error) {
        return KeyCheck::unreachable(error.message());
    } catch (const std::exception& error) {
        return KeyCheck::unreachable(describe(error));
    } catch (...) {
        return KeyCheck::unreachable("unknown error");
    }
}

void ChatClient::cancel() {
    std::shared_ptr<HttpCall> task;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The flag is set under the lock before the call is looked up, so a request not yet
        // registered is stopped by the check in http().
        cancelled_ = true;
        task = task_;
    }
    // Done after the lock is released, because the thread that ends the call needs lock_ in
    // forget(). Setting ended_ then wakes an attempt that is in its pause and has no call to
    // cancel.
    if (task) task->cancel();
    ended_.set();
}

void ChatClient::close() {
    // Only this client's own request: the session may be other clients' too.
    std::shared_ptr<HttpCall> task;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // http() and forget() treat this flag just like cancelled_. Closing again does no harm, so
        // the destructor may follow an explicit close().
        closed_ = true;
        task = task_;
    }
    if (task) task->cancel();
    ended_.set();
}

JV::Object ChatClient::lastUsage() const {
    // The copy is made under the lock, so the figures may be read while another thread is in
    // complete().
    std::lock_guard<std::mutex> guard(lock_);
    return lastUsage_;
}

JV::Object ChatClient::usageJV(const nlohmann::json* value) {
    JV::Object out;
    if (value == nullptr || !value->is_object()) return out;
    // nlohmann keeps an object's members sorted by key, which is the order wanted here.
    for (const auto& [key, item] : value->items()) {
        // nlohmann does not count booleans as numbers, so they need a branch of their own: true
        // becomes 1 and false 0.
        if (item.is_boolean()) {
            out.emplace_back(key, JV::integer(item.get<bool>() ? 1 : 0));
        } else if (item.is_number_unsigned()) {
            // The unsigned test comes before the integer test because is_number_integer() is also
            // true for unsigned values. A figure above the signed maximum is held at that maximum
            // instead of wrapping to a negative number.
            const auto n = item.get<std::uint64_t>();
            out.emplace_back(key, JV::integer(n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                                  ? std::numeric_limits<std::int64_t>::max()
                                                  : static_cast<std::int64_t>(n)));
        } else if (item.is_number_integer()) {
            out.emplace_back(key, JV::integer(item.get<std::int64_t>()));
        } else if (item.is_number_float()) {
            out.emplace_back(key, JV::integer(clampedInteger(item.get<double>())));
        } else if (item.is_object()) {
            // Nested objects go through the same rules; strings, arrays and nulls match no branch
            // and are dropped at each level.
            out.emplace_back(key, JV::object(usageJV(&item)));
        }
    }
    return out;
}

// With a limit of 200, "  a \n\n b " becomes "a b". The limit counts characters, so the result may
// have more bytes than that.
std::string ChatClient::excerpt(std::string_view bytes, std::size_t limit) {
    std::string_view text = bytes;
    while (!text.empty() && isPythonSpace(decodeUTF8(text, 0))) text.remove_prefix(decodeUTF8(text, 0).length);
    while (!text.empty() && isPythonSpace(decodeLastUTF8(text))) text.remove_suffix(decodeLastUTF8(text).length);
    std::string out;
    std::size_t kept = 0;
    bool inRun = false;
    std::size_t i = 0;
    while (i < text.size() && kept < limit) {
        const UTF8Step step = decodeUTF8(text, i);
        i += step.length;
        const bool space = isPythonSpace(step);
        // Skipped before kept is raised, so a long run of white space uses up one character of the
        // limit. As the cut may fall right after a run, "ab  cd" with limit 3 gives "ab" and a
        // space.
        if (space && inRun) continue;
        inRun = space;
        if (space) {
            out.push_back(' ');
        } else {
            appendUTF8(step.codePoint, out);
        }
        ++kept;
    }
    // The text goes to the server as it came; a log line that quotes it escapes it there.
    return out;
}

}  // namespace qbr
