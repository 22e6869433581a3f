#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbr {

// A file the worker downloads before the job runs.
struct JobFile {
    std::string name = "file";
    std::optional<std::string> url;
    std::string sha256;

    // Never fails: a missing or wrongly typed field takes its default.
    static JobFile from(const nlohmann::json& object);
};

// What a job asks of this engine. The server names it in "kind": "llm" is one chat completion
// with the user's key; "close" and "list" are the browser's housekeeping, whose task space is not
// the job's to close; every other name is a script for the browser executor.
enum class JobKind { browser, llm, close, list };

// One job as leased from the server. Fields follow Python's rules: a wrongly typed field counts
// as missing.
struct Job {
    std::int64_t id = 0;
    std::string label;
    std::string lane;  // label, or "job-<id>": the unit of exclusion
    std::string kind = "run";  // the server's name for it, as logged and reported
    JobKind type = JobKind::browser;  // what that name means here
    std::optional<std::string> taskSpace;
    std::string payload;
    std::vector<JobFile> files;
    nlohmann::json raw;

    // Absent exactly when "job_id" has no integer value. The object becomes `raw` as it is, moved
    // rather than copied: a copy walks the whole value, however deep the server made it.
    static std::optional<Job> from(nlohmann::json object);
    static JobKind typeOf(std::string_view kind);
};

}  // namespace qbr
