#pragma once

#include "fake_server.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qbr::testkit {

// The fake server's ledger of jobs: it answers the two job endpoints ("/api/driver/jobs/<id>/lines"
// and ".../complete") and keeps what it accepted — the lines of every upload it answered with
// success, in order, and every completion. A script may answer any upload otherwise (an outage, a
// cancel); what it answers with a failure status is not accepted.
//
// Installs its routes on construction; it must outlive the server's traffic. Thread-safe.
class JobBook {
public:
    enum class Endpoint { lines, complete };
    // The reply to the nth (from 0) request of this endpoint for this job; absent: the default
    // ({"ok": true}).
    using Script = std::function<std::optional<FakeReply>(std::int64_t jobId, Endpoint endpoint, std::size_t nth)>;

    struct Upload {
        std::vector<std::string> lines;  // empty when counting only
        std::size_t lineCount = 0;
        std::size_t byteCount = 0;       // the lines' UTF-8 bytes
        double at = 0;                   // steady-clock seconds of arrival
    };
    struct Completion {
        std::int64_t exitCode = 0;
        std::optional<std::string> error;
        double at = 0;
    };

    explicit JobBook(FakeServer& server);
    JobBook(const JobBook&) = delete;
    JobBook& operator=(const JobBook&) = delete;

    void setScript(Script script);
    // Keep only the counts of each upload, not its lines (for floods: memory stays flat).
    void countOnly(bool enabled);

    // Accepted uploads, the acknowledgement (the first, empty one) included.
    std::vector<Upload> uploads(std::int64_t jobId) const;
    // Every accepted line, in order.
    std::vector<std::string> lines(std::int64_t jobId) const;
    std::size_t lineCount(std::int64_t jobId) const;
    std::size_t byteCount(std::int64_t jobId) const;
    // Requests to the endpoint, accepted or not.
    std::size_t requestCount(std::int64_t jobId, Endpoint endpoint) const;
    std::vector<Completion> completions(std::int64_t jobId) const;
    // Waits until the job has an accepted completion; the first one, or absent on timeout.
    std::optional<Completion> waitCompletion(std::int64_t jobId, double timeoutSeconds) const;
    // Waits until the job has this many accepted uploads.
    bool waitUploads(std::int64_t jobId, std::size_t count, double timeoutSeconds) const;

    static double now();

private:
    struct Entry {
        std::vector<Upload> uploads;
        std::vector<Completion> completions;
        std::size_t linesRequests = 0;
        std::size_t completeRequests = 0;
    };
    FakeReply answer(const RecordedRequest& request);
    bool waitUntil(const std::function<bool()>& ready, double timeoutSeconds) const;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    Script script_;                           // guarded by lock_
    bool countOnly_ = false;                  // guarded by lock_
    std::map<std::int64_t, Entry> entries_;   // guarded by lock_
};

}  // namespace qbr::testkit
