#pragma once

#include "base/event.h"
#include "base/utf8.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qbr {

// Turns a stream of bytes into text lines. A line ends at a line feed; one carriage return before
// it is dropped (so CRLF ends a line like LF; a lone CR inside a line is kept). Lines are decoded as
// UTF-8 with every invalid sequence replaced by U+FFFD, and since a line is decoded only once it is
// complete, a line or a character may be split across any number of feeds.
// A value type; not thread-safe.
class LineSplitter {
public:
    // maxLine, when not 0, bounds the bytes held for one unfinished line: a longer line is handed
    // out in pieces of at most maxLine bytes, each cut on a character boundary.
    explicit LineSplitter(std::size_t maxLine = 0) : maxLine_(maxLine) {}

    // The lines completed by bytes, in order; the rest stays pending.
    std::vector<std::string> feed(std::string_view bytes);
    // The same, appended to into (no allocation of a result list per chunk).
    void feed(std::string_view bytes, std::vector<std::string>& into);
    // At end of stream: what is pending as a last line (one trailing carriage return dropped), or
    // absent when nothing is pending. Leaves the splitter empty.
    std::optional<std::string> finish();

    const std::string& pending() const { return pending_; }

private:
    std::size_t maxLine_;
    std::string pending_;  // the raw bytes of the unfinished line
};

// Reads one pipe on a thread of its own ("reader-" + fd) and keeps its lines until the consumer
// takes them. The reader owns fd and closes it at the end, before done() is set.
//
// Memory stays bounded however fast the child writes: once the lines held pass `bound` bytes, the
// reader stops reading until take() has emptied them, so the child waits on its own writes. Nothing
// is dropped. A single line longer than the bound is delivered in pieces of at most the bound.
//
// Thread-safe: take(), stop() and done() may be called from any thread while the reader runs.
// onLine runs on the reader's thread, once per line, before the line can be taken; it must not
// block for long and must not call back into this reader.
class LineReader {
public:
    static constexpr std::size_t defaultBound = std::size_t{64} << 20;

    // Takes fd over. Throws PyError "OSError" (with fd closed) when its wake-up cannot be made.
    explicit LineReader(int fd, std::function<void(std::string_view line)> onLine = {},
                        std::size_t bound = defaultBound);
    // Stops the reader (see stop()) and joins its thread; closes fd if it was never started.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Launches the thread; call once.
    void start();
    // Every line read and not yet taken, in order; lets a reader held at the bound go on.
    std::vector<std::string> take();
    // Set once the stream has ended (or the reader was stopped) and every line is held.
    Event& done() { return done_; }
    // Abandons the stream: the reader ends soon even when the pipe stays open (a grandchild may hold
    // it) or it is held at the bound. Output not yet read is lost. Safe to call more than once.
    void stop();
    // Ends the stream at what the pipe holds now: the reader reads those bytes (waiting at the bound
    // as usual until they are taken), hands out the unfinished last line, and ends even when the
    // pipe stays open. For a pipe that a process which left the job's group still holds: what was
    // written before is kept, nothing later is waited for. Safe to call more than once.
    void drain();

    int fd() const { return fd_; }

private:
    void run();
    // Hands batch over to the consumer; leaves it empty.
    void deliver(std::vector<std::string>& batch);
    // Wakes the thread from its wait for the pipe, to look at stopped_ and draining_.
    void wake();

    // Fixed after construction.
    const int fd_;
    const std::function<void(std::string_view)> onLine_;
    const std::size_t bound_;
    int wakeFD_ = -1;  // an eventfd written by stop()

    std::mutex lock_;
    std::condition_variable taken_;
    std::vector<std::string> lines_;  // guarded by lock_
    std::size_t heldBytes_ = 0;       // guarded by lock_; what lines_ costs, bookkeeping included
    bool stopped_ = false;            // guarded by lock_
    bool draining_ = false;           // guarded by lock_

    Event done_;
    std::thread thread_;
};

}  // namespace qbr
