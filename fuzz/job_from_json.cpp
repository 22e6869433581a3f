#include "fuzz_check.h"
#include "base/json_read.h"
#include "base/py_value.h"
#include "protocol/greeting.h"
#include "protocol/job.h"
#include "protocol/lines_reply.h"
#include "protocol/poll_reply.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

// Whatever JSON the server sends as a job, a file, a lines reply, a poll's reply or a greeting is read without failing, and a
// job that is read always has a lane.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Read as the engine reads every document from outside: nesting bounded, numbers in range.
    const auto read = qbr::tryReadJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!read) return 0;
    const nlohmann::json& value = *read;
    qbr::pyStr(value);
    if (const auto job = qbr::Job::from(value)) {
        FUZZ_CHECK(!job->lane.empty());
        const auto id = value.find("job_id");
        FUZZ_CHECK(id != value.end() && qbr::pyInt(&*id) == job->id);
    }
    qbr::JobFile::from(value);
    qbr::LinesReply::from(value);
    qbr::PollReply::from(value);
    qbr::Greeting::from(value);
    qbr::pyInt(value);
    return 0;
}
