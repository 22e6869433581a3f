#include "runtime/job.h"

#include "runtime/py_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

namespace qbr {

namespace {

// The text of a member when it is truthy: Python's `str(d["k"]) if d.get("k") else default`.
std::optional<std::string> truthyText(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = member(object, key);
    if (!pyTruthy(value)) return std::nullopt;
    return pyStr(value);
}

// Length of the blank (a space separator or a tab, never a line break) that starts `text`, or 0.
// Covers U+0009, U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F and U+3000 in UTF-8.
std::size_t blankAt(std::string_view text) {
    if (text.empty()) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (byte(0) == 0x20 || byte(0) == 0x09) return 1;
    if (text.size() >= 2 && byte(0) == 0xC2 && byte(1) == 0xA0) return 2;
    if (text.size() < 3) return 0;
    const unsigned a = byte(0), b = byte(1), c = byte(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                // U+1680
    if (a == 0xE2 && b == 0x80 && (c <= 0x8A || c == 0xAF)) return 3;  // U+2000..U+200A, U+202F
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                 // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                 // U+3000
    return 0;
}

// Length of the blank that ends `text`, or 0.
std::size_t blankBefore(std::string_view text) {
    for (std::size_t width = 1; width <= 3 && width <= text.size(); ++width) {
        const std::string_view tail = text.substr(text.size() - width);
        if (blankAt(tail) == width) return width;
    }
    return 0;
}

std::optional<std::int64_t> intFromText(std::string_view text) {
    while (std::size_t n = blankAt(text)) text.remove_prefix(n);
    while (std::size_t n = blankBefore(text)) text.remove_suffix(n);
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse the magnitude as unsigned so that the most negative value still fits.
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    if (magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> intFromReal(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double truncated = std::trunc(value);
    // 2^63 is exactly representable; everything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (truncated >= limit || truncated < -limit) return std::nullopt;
    return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::optional<std::int64_t> Job::intValue(const nlohmann::json* value) {
    if (value == nullptr) return std::nullopt;
    switch (value->type()) {
    case nlohmann::json::value_t::number_integer:
        return value->get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float:
        return intFromReal(value->get<double>());
    case nlohmann::json::value_t::string:
        return intFromText(value->get_ref<const std::string&>());
    default:  // null, boolean, array, object, binary
        return std::nullopt;
    }
}

JobFile JobFile::from(const nlohmann::json& object) {
    JobFile file;
    if (auto name = truthyText(object, "name")) file.name = std::move(*name);
    file.url = truthyText(object, "url");
    if (auto sha = truthyText(object, "sha256")) file.sha256 = std::move(*sha);
    return file;
}

std::optional<Job> Job::from(const nlohmann::json& object) {
    const std::optional<std::int64_t> id = intValue(member(object, "job_id"));
    if (!id) return std::nullopt;
    Job job;
    job.id = *id;
    if (auto label = truthyText(object, "label")) job.label = std::move(*label);
    job.lane = job.label.empty() ? "job-" + std::to_string(job.id) : job.label;
    if (auto kind = truthyText(object, "kind")) job.kind = std::move(*kind);
    job.taskSpace = truthyText(object, "task_space");
    if (auto payload = truthyText(object, "payload")) job.payload = std::move(*payload);
    if (const nlohmann::json* files = member(object, "files"); files != nullptr && files->is_array()) {
        for (const nlohmann::json& element : *files) {
            if (element.is_object()) job.files.push_back(JobFile::from(element));
        }
    }
    job.raw = object;
    return job;
}

LinesReply LinesReply::from(const nlohmann::json& object) {
    LinesReply reply;
    if (const nlohmann::json* ok = member(object, "ok")) reply.ok = pyTruthy(ok);
    reply.cancel = pyTruthy(member(object, "cancel"));
    reply.state = pyStr(member(object, "state"));
    return reply;
}

}  // namespace qbr
