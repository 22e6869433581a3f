/*
 * Sorts a poll's answer; a JSON null or empty array is no empty object, so Job::from judges it.
 */
#include "protocol/poll_reply.h"

#include <utility>

namespace qbr {

PollReply PollReply::from(std::optional<nlohmann::json> reply) {
    PollReply result;
    if (!reply || (reply->is_object() && reply->empty())) return result;
    result.job = Job::from(std::move(*reply));
    result.unusable = !result.job;
    return result;
}

}  // namespace qbr
