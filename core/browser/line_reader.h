#pragma once

#include "base/event.h"
#include "base/lines_text.h"
#include "base/utf8.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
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
    // The same lines as they were read, not yet decoded: onRaw(view) once per line, in order, the
    // view valid only during the call. Nothing is allocated per line.
    template <class OnRaw>
    void feedRaw(std::string_view bytes, OnRaw&& onRaw);
    // At end of stream: what is pending as a last line (one trailing carriage return dropped), or
    // absent when nothing is pending. Leaves the splitter empty.
    std::optional<std::string> finish();
    // The same, undecoded; false when nothing was pending.
    template <class OnRaw>
    bool finishRaw(OnRaw&& onRaw);

    const std::string& pending() const { return pending_; }

private:
    // Where to cut a piece of at most max bytes from the front of text without splitting a character.
    static std::size_t pieceLength(std::string_view text, std::size_t max);

    std::size_t maxLine_;
    std::string pending_;  // the raw bytes of the unfinished line
};

template <class OnRaw>
void LineSplitter::feedRaw(std::string_view bytes, OnRaw&& onRaw) {
    // Hands out pieces of maxLine_ from the front of text while more than that (not counting
    // `spare` bytes at its end) is left.
    const auto cutPieces = [&](std::string_view& text, std::size_t spare) {
        while (maxLine_ && text.size() - spare > maxLine_) {
            const std::size_t cut = pieceLength(text, maxLine_);
            onRaw(text.substr(0, cut));
            text.remove_prefix(cut);
        }
    };
    // A complete line: one trailing carriage return goes, then pieces when it is too long.
    const auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        cutPieces(line, 0);
        onRaw(line);
    };
    std::size_t start = 0;
    while (start < bytes.size()) {
        const void* found = std::memchr(bytes.data() + start, '\n', bytes.size() - start);
        if (!found) break;
        const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
        if (pending_.empty()) {
            emit(bytes.substr(start, end - start));
        } else {
            pending_.append(bytes.substr(start, end - start));
            emit(pending_);
            pending_.clear();
        }
        start = end + 1;
    }
    pending_.append(bytes.substr(start));
    // An unfinished line never holds more than maxLine_ bytes. A trailing carriage return is not
    // counted, so a piece never leaves a lone CR behind to become an empty line at the next LF.
    std::string_view rest = pending_;
    cutPieces(rest, pending_.ends_with('\r') ? 1 : 0);
    if (rest.size() != pending_.size()) pending_ = std::string(rest);
}

template <class OnRaw>
bool LineSplitter::finishRaw(OnRaw&& onRaw) {
    if (pending_.empty()) return false;
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    onRaw(line);
    pending_.clear();
    return true;
}

// Reads one pipe on a thread of its own ("reader-" + fd) and keeps its lines as read (LinesText),
// until the consumer takes them; they are decoded and escaped only as their upload is built.
// Nothing is allocated per line. The reader owns fd and closes it at the end, before done() is set.
//
// Memory stays bounded however fast the child writes and whatever it writes: the lines held never
// take more than `bound` bytes as read. Before a read's lines are added the reader makes sure they
// fit, and until take() has made room it stops reading, so the child waits on its own writes (and
// the batch is ready() to be taken at once). Nothing is dropped. A line longer than maxLine() is
// delivered in pieces of at most that many bytes, so that one piece always fits.
//
// Thread-safe: take(), stop() and done() may be called from any thread while the reader runs.
// onLine runs on the reader's thread, once per line, in order, before the line can be taken, with
// the line's bytes as read (not yet decoded); it runs under the reader's lock, so it must not block
// for long and must not call back into this reader.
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
    LinesText take();
    // Set once the stream has ended (or the reader was stopped) and every line is held.
    Event& done() { return done_; }
    // Set while a batch waits to be taken: the reader is held at the bound, or it is done. take()
    // clears it until then.
    ResettableEvent& ready() { return ready_; }
    // Abandons the stream: the reader ends soon even when the pipe stays open (a grandchild may hold
    // it) or it is held at the bound. Output not yet read is lost. Safe to call more than once.
    void stop();
    // Ends the stream at what the pipe holds now: the reader reads those bytes (waiting at the bound
    // as usual until they are taken), hands out the unfinished last line, and ends even when the
    // pipe stays open. For a pipe that a process which left the job's group still holds: what was
    // written before is kept, nothing later is waited for. Safe to call more than once.
    void drain();

    int fd() const { return fd_; }
    // The longest piece of one line, in bytes as read.
    std::size_t maxLine() const { return maxLine_; }

private:
    struct Reading;
    // How a step of the read loop ends: go on to read, take another turn, or end the loop because
    // the stream ended or the reader was stopped.
    enum class Turn { go, again, ended, stopped };

    void run();
    // Reads until the stream ends, the drain is done or the reader is stopped.
    Turn readToEnd(Reading& reading);
    // Waits for the pipe or the wake-up; a wake-up is a stop or the start of a drain.
    Turn awaitInput(Reading& reading);
    // One read of the pipe, and its lines kept.
    Turn readOnce(Reading& reading);
    // Under lock_, once there is room: the lines of one read.
    Turn keepChunk(Reading& reading, std::string_view chunk);
    // At the end of the stream: the unfinished last line, once there is room for it.
    void keepLastLine(LineSplitter& splitter);
    // Under lock_: hands one line to onLine_ and adds it to the batch.
    void keep(std::string_view line);
    // Under lock_: waits until what `raw` bytes can add fits beside the lines held (or none are
    // held), then makes sure the text has that room without being copied later. False when stopped.
    bool makeRoom(std::unique_lock<std::mutex>& lock, std::size_t raw);
    // Wakes the thread from its wait for the pipe, to look at stopped_ and draining_.
    void wake();
    // Under lock_, once drain() was asked for: how much the pipe holds now.
    std::size_t heldInPipe() const;

    // Fixed after construction.
    const int fd_;
    const std::function<void(std::string_view)> onLine_;
    const std::size_t bound_;
    const std::size_t maxLine_;   // pieces of a long line, bytes as read
    const std::size_t readSize_;  // the most one read takes
    int wakeFD_ = -1;             // an eventfd written by stop() and drain()

    std::mutex lock_;
    std::condition_variable taken_;
    LinesText lines_;      // guarded by lock_
    bool stopped_ = false;  // guarded by lock_
    bool draining_ = false; // guarded by lock_

    Event done_;
    ResettableEvent ready_;
    std::thread thread_;
};

}  // namespace qbr
