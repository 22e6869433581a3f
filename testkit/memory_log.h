#pragma once

#include "base/log.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qbr::testkit {

// A LogSink that keeps every line with its level, for tests to read back. Thread-safe.
class MemoryLog final : public LogSink {
public:
    struct Entry {
        std::string level;  // "info", "success", "warn", "error"
        std::string text;
        bool operator==(const Entry&) const = default;
    };

    void info(std::string_view message) override { add("info", message); }
    void success(std::string_view message) override { add("success", message); }
    void warn(std::string_view message) override { add("warn", message); }
    void error(std::string_view message) override { add("error", message); }

    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }
    // The texts logged at one level, in order.
    std::vector<std::string> texts(std::string_view level) const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> out;
        for (const auto& e : entries_) {
            if (e.level == level) out.push_back(e.text);
        }
        return out;
    }

private:
    void add(std::string_view level, std::string_view message) {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back({std::string(level), std::string(message)});
    }

    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // guarded by lock_
};

}  // namespace qbr::testkit
