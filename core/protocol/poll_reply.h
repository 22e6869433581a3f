#pragma once

#include "protocol/job.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace qbr {

// What one long-poll brought: no job, a job, or an object that names no job this engine can
// run (which the serve loop warns of and ignores). A plain value.
struct PollReply {
    std::optional<Job> job;
    bool unusable = false;  // set exactly when the server sent a non-empty value without a usable "job_id"

    // No reply and an empty object both mean no job; anything else is read with Job::from.
    static PollReply from(std::optional<nlohmann::json> reply);
};

}  // namespace qbr
