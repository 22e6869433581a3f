/*
 * Answers the job requests that reach the fake server and remembers, per job, what was accepted,
 * so that a test can read it back or wait for it. A request is counted first, then the script or
 * the default reply decides its fate, and only a reply below 300 gets its body stored. Server
 * threads write and test threads read the same map under one mutex, and storing an item wakes the
 * waiters. Neither the script nor the parsing of a body runs under that mutex.
 */
#include "job_book.h"

#include <chrono>
#include <regex>

namespace qbr::testkit {

namespace {

// Counts the strings of a lines body ({"lines": ["...", ...]}) and the UTF-8 bytes they decode
// to, in one pass and without building them: a flood's bodies are large, and parsing them must
// not be what limits the flood.
void countLines(const std::string& body, std::size_t& lines, std::size_t& bytes) {
    const auto hex = [&](std::size_t at) { return static_cast<unsigned>(std::stoul(body.substr(at, 4), nullptr, 16)); };
    const std::size_t open = body.find('[');
    if (open == std::string::npos) return;
    std::size_t i = open + 1;
    while (i < body.size()) {
        // Between strings only the next quote matters, so commas and spaces are passed over. This
        // relies on the array of lines being the first array in the body and on no other string
        // following it.
        const std::size_t quote = body.find('"', i);
        if (quote == std::string::npos) return;
        ++lines;
        i = quote + 1;
        for (;;) {
            // Plain bytes are counted a run at a time, since the body is UTF-8 already; only a
            // closing quote or a backslash needs a closer look.
            std::size_t stop = i;
            while (stop < body.size() && body[stop] != '"' && body[stop] != '\\') ++stop;
            if (stop == body.size()) return;
            bytes += stop - i;
            i = stop + 1;
            if (body[stop] == '"') break;
            // A short escape such as \n takes two characters in the body but decodes to one byte.
            if (body[i] != 'u') {
                ++bytes;
                ++i;
                continue;
            }
            const unsigned unit = hex(i + 1);
            i += 5;
            if (unit >= 0xD800 && unit < 0xDC00) {
                bytes += 4;  // a surrogate pair: one code point beyond the basic plane
                i += 6;
            } else {
                bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
            }
        }
    }
}

}  // namespace

JobBook::JobBook(FakeServer& server) {
    server.route("POST", "/api/driver/jobs/[0-9]+/(lines|complete)",
                 [this](const RecordedRequest& request) { return answer(request); });
}

// The steady clock keeps differences between stored times right even when the wall clock is set.
double JobBook::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void JobBook::setScript(Script script) {
    std::lock_guard<std::mutex> guard(lock_);
    script_ = std::move(script);
}

void JobBook::countOnly(bool enabled) {
    std::lock_guard<std::mutex> guard(lock_);
    countOnly_ = enabled;
}

FakeReply JobBook::answer(const RecordedRequest& request) {
    static const std::regex shape("/api/driver/jobs/([0-9]+)/(lines|complete)");
    const std::string path = request.path();
    std::smatch match;
    if (!std::regex_match(path, match, shape)) return FakeReply::text(404, "no such job endpoint");
    const std::int64_t jobId = std::stoll(match[1].str());
    const Endpoint endpoint = match[2].str() == "lines" ? Endpoint::lines : Endpoint::complete;

    Script script;
    bool countOnly = false;
    std::size_t nth = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Entry& entry = entries_[jobId];
        // Numbers run from 0 per job and endpoint, and refused requests use one up too: a script
        // that fails numbers 0 and 1 lets the third request through.
        nth = endpoint == Endpoint::lines ? entry.linesRequests++ : entry.completeRequests++;
        // Copied so that the script can run after the lock is released: it may block, or call this
        // book's own readers, which take the same non-recursive mutex.
        script = script_;
        countOnly = countOnly_;
    }
    changed_.notify_all();
    std::optional<FakeReply> reply;
    if (script) reply = script(jobId, endpoint, nth);
    if (!reply) reply = FakeReply::json({{"ok", true}});
    if (reply->status >= 300) return *reply;

    // Taken before the body is counted or parsed, so a large body does not shift its own time.
    const double at = now();
    if (endpoint == Endpoint::lines) {
        Upload upload;
        upload.at = at;
        if (countOnly) {
            countLines(request.body, upload.lineCount, upload.byteCount);
        } else {
            // With exceptions off, malformed JSON gives a discarded value that is no object; the
            // upload is then still recorded, with no lines.
            const auto body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_object() && body.contains("lines") && body["lines"].is_array()) {
                for (const auto& line : body["lines"]) {
                    if (!line.is_string()) continue;
                    upload.lines.push_back(line.get<std::string>());
                    upload.byteCount += upload.lines.back().size();
                }
            }
            upload.lineCount = upload.lines.size();
        }
        // Stored before the reply is returned, so a client that has its success reply can rely on
        // the upload being visible here.
        std::lock_guard<std::mutex> guard(lock_);
        entries_[jobId].uploads.push_back(std::move(upload));
    } else {
        Completion completion;
        completion.at = at;
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object()) {
            // A missing or non-integer exit code leaves the default of 0.
            if (body.contains("exit_code") && body["exit_code"].is_number_integer()) {
                completion.exitCode = body["exit_code"].get<std::int64_t>();
            }
            if (body.contains("error") && body["error"].is_string()) completion.error = body["error"].get<std::string>();
        }
        std::lock_guard<std::mutex> guard(lock_);
        entries_[jobId].completions.push_back(std::move(completion));
    }
    changed_.notify_all();
    return *reply;
}

std::vector<JobBook::Upload> JobBook::uploads(std::int64_t jobId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(jobId);
    return it == entries_.end() ? std::vector<Upload>{} : it->second.uploads;
}

std::vector<std::string> JobBook::lines(std::int64_t jobId) const {
    std::vector<std::string> all;
    // Works on a copy that uploads() made under the lock, so the lock must not be held here.
    // Uploads taken in counting mode add nothing.
    for (const auto& upload : uploads(jobId)) all.insert(all.end(), upload.lines.begin(), upload.lines.end());
    return all;
}

std::size_t JobBook::lineCount(std::int64_t jobId) const {
    std::size_t count = 0;
    for (const auto& upload : uploads(jobId)) count += upload.lineCount;
    return count;
}

std::size_t JobBook::byteCount(std::int64_t jobId) const {
    std::size_t count = 0;
    for (const auto& upload : uploads(jobId)) count += upload.byteCount;
    return count;
}

std::size_t JobBook::requestCount(std::int64_t jobId, Endpoint endpoint) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(jobId);
    if (it == entries_.end()) return 0;
    return endpoint == Endpoint::lines ? it->second.linesRequests : it->second.completeRequests;
}

std::vector<JobBook::Completion> JobBook::completions(std::int64_t jobId) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = entries_.find(jobId);
    return it == entries_.end() ? std::vector<Completion>{} : it->second.completions;
}

// The predicate runs with the lock held, so it must read entries_ directly; calling uploads() or
// another locking reader from it would deadlock. It is tested before the first wait, so a
// condition already met returns at once.
bool JobBook::waitUntil(const std::function<bool()>& ready, double timeoutSeconds) const {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::duration<double>(timeoutSeconds), ready);
}

std::optional<JobBook::Completion> JobBook::waitCompletion(std::int64_t jobId, double timeoutSeconds) const {
    std::optional<Completion> found;
    waitUntil(
        [&] {
            auto it = entries_.find(jobId);
            if (it == entries_.end() || it->second.completions.empty()) return false;
            // Copied out while the lock is still held, which spares a second lookup after the
            // wait.
            found = it->second.completions.front();
            return true;
        },
        timeoutSeconds);
    return found;
}

// A count of 0 still needs the job to be known, which its first request achieves even when
// refused.
bool JobBook::waitUploads(std::int64_t jobId, std::size_t count, double timeoutSeconds) const {
    return waitUntil(
        [&] {
            auto it = entries_.find(jobId);
            return it != entries_.end() && it->second.uploads.size() >= count;
        },
        timeoutSeconds);
}

}  // namespace qbr::testkit
