#include "runtime/job.h"

#include "base/py_value.h"

#include <string_view>

namespace qbr {

namespace {

// The text of a member when it is truthy: Python's `str(d["k"]) if d.get("k") else default`.
std::optional<std::string> truthyText(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (!pyTruthy(value)) return std::nullopt;
    return pyStr(value);
}

}  // namespace

JobFile JobFile::from(const nlohmann::json& object) {
    JobFile file;
    if (auto name = truthyText(object, "name")) file.name = std::move(*name);
    file.url = truthyText(object, "url");
    if (auto sha = truthyText(object, "sha256")) file.sha256 = std::move(*sha);
    return file;
}

std::optional<Job> Job::from(nlohmann::json object) {
    const std::optional<std::int64_t> id = pyInt(member(object, "job_id"));
    if (!id) return std::nullopt;
    Job job;
    job.id = *id;
    if (auto label = truthyText(object, "label")) job.label = std::move(*label);
    job.lane = job.label.empty() ? "job-" + std::to_string(job.id) : job.label;
    if (auto kind = truthyText(object, "kind")) job.kind = std::move(*kind);
    job.type = typeOf(job.kind);
    job.taskSpace = truthyText(object, "task_space");
    if (auto payload = truthyText(object, "payload")) job.payload = std::move(*payload);
    if (const nlohmann::json* files = member(object, "files"); files != nullptr && files->is_array()) {
        for (const nlohmann::json& element : *files) {
            if (element.is_object()) job.files.push_back(JobFile::from(element));
        }
    }
    job.raw = std::move(object);
    return job;
}

JobKind Job::typeOf(std::string_view kind) {
    if (kind == "llm") return JobKind::llm;
    if (kind == "close") return JobKind::close;
    if (kind == "list") return JobKind::list;
    return JobKind::browser;
}

LinesReply LinesReply::from(const nlohmann::json& object) {
    LinesReply reply;
    if (const nlohmann::json* ok = member(object, "ok")) reply.ok = pyTruthy(ok);
    reply.cancel = pyTruthy(member(object, "cancel"));
    reply.state = pyStr(member(object, "state"));
    return reply;
}

}  // namespace qbr
