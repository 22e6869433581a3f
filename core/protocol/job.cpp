#include "protocol/job.h"

#include "base/py_value.h"

namespace qbr {

JobFile JobFile::from(const nlohmann::json& object) {
    JobFile file;
    if (auto name = pyTruthyStr(member(object, "name"))) file.name = std::move(*name);
    file.url = pyTruthyStr(member(object, "url"));
    if (auto sha = pyTruthyStr(member(object, "sha256"))) file.sha256 = std::move(*sha);
    return file;
}

std::optional<Job> Job::from(nlohmann::json object) {
    const std::optional<std::int64_t> id = pyInt(member(object, "job_id"));
    if (!id) return std::nullopt;
    Job job;
    job.id = *id;
    if (auto label = pyTruthyStr(member(object, "label"))) job.label = std::move(*label);
    job.lane = job.label.empty() ? "job-" + std::to_string(job.id) : job.label;
    if (auto kind = pyTruthyStr(member(object, "kind"))) job.kind = std::move(*kind);
    job.type = typeOf(job.kind);
    job.taskSpace = pyTruthyStr(member(object, "task_space"));
    if (auto payload = pyTruthyStr(member(object, "payload"))) job.payload = std::move(*payload);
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

}  // namespace qbr
