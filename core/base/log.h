#pragma once

#include <mutex>
#include <optional>
#include <string_view>

namespace qbr {

// Where the engine writes every message: one line each, without the trailing newline.
// Implementations must be callable from any thread.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void info(std::string_view message) = 0;
    virtual void success(std::string_view message) = 0;
    virtual void warn(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
};

// The terminal's sink: a glyph per level ("·", "✓", "!", "✗"), coloured when standard error is a
// terminal (or when asked to). Each whole line is written under one lock, so lines never interleave.
// When the descriptor is the journal's stream (systemd names it in JOURNAL_STREAM as
// "device:inode"), each line starts with its syslog priority as the journal reads it: "<3>" for
// errors, "<4>" for warnings, "<6>" for the rest; the journal strips it and files the line at
// that priority. A terminal, a pipe or a file sees no prefix.
class StderrLogSink final : public LogSink {
public:
    // No colour given: colour exactly when file descriptor 2 is a terminal.
    explicit StderrLogSink(std::optional<bool> color = std::nullopt);
    // Tests point the sink at another descriptor.
    StderrLogSink(std::optional<bool> color, int fd);

    void info(std::string_view message) override;
    void success(std::string_view message) override;
    void warn(std::string_view message) override;
    void error(std::string_view message) override;

private:
    void write(int colorCode, std::string_view glyph, std::string_view priority, std::string_view message);

    std::mutex lock_;
    const bool tty_;
    const int fd_;
    const bool journal_;
};

}  // namespace qbr
