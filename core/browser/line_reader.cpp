#include "browser/line_reader.h"

#include "base/errors.h"
#include "base/start_thread.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

namespace qbr {

namespace {

constexpr std::size_t readBufferSize = 65536;

}  // namespace

std::size_t LineSplitter::pieceLength(std::string_view text, std::size_t max) {
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 1 && isUTF8Continuation(static_cast<unsigned char>(text[cut])); ++back) --cut;
    return isUTF8Continuation(static_cast<unsigned char>(text[cut])) ? max : cut;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    feed(bytes, lines);
    return lines;
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& into) {
    feedRaw(bytes, [&](std::string_view line) { into.push_back(repairUTF8(line)); });
}

std::optional<std::string> LineSplitter::finish() {
    std::optional<std::string> text;
    finishRaw([&](std::string_view line) { text = repairUTF8(line); });
    return text;
}

namespace {

// The read size and the longest piece of a line follow from the bound: a read's worth of lines,
// joined to a pending piece, must fit into an empty batch (see makeRoom()).
std::size_t maxLineFor(std::size_t bound) { return std::max<std::size_t>(2, bound / 8); }
std::size_t readSizeFor(std::size_t bound) {
    return std::clamp<std::size_t>(bound / 32, 16, readBufferSize);
}

}  // namespace

LineReader::LineReader(int fd, std::function<void(std::string_view)> onLine, std::size_t bound)
    : fd_(fd), onLine_(std::move(onLine)), bound_(bound ? bound : defaultBound), maxLine_(maxLineFor(bound_)),
      readSize_(readSizeFor(bound_)), wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake-up the reader could neither be drained nor stopped while the pipe stays open,
    // and a job that cannot be ended must not start: the job fails instead (fd is closed, as promised).
    if (wakeFD_ < 0) {
        const int code = errno;
        ::close(fd_);
        throw osError(code);
    }
}

LineReader::~LineReader() {
    stop();
    if (thread_.joinable()) {
        thread_.join();
    } else {
        ::close(fd_);
    }
    if (wakeFD_ >= 0) ::close(wakeFD_);
}

void LineReader::start() {
    thread_ = startThread([this] { run(); });
}

LinesText LineReader::take() {
    LinesText lines;
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines = std::exchange(lines_, LinesText());
        // Under the lock, so that a reader held at the bound from now on sets it again.
        if (!done_.isSet()) ready_.clear();
    }
    taken_.notify_all();
    return lines;
}

void LineReader::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopped_) return;
        stopped_ = true;
    }
    taken_.notify_all();
    wake();
}

void LineReader::drain() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (draining_ || stopped_) return;
        draining_ = true;
    }
    wake();
}

void LineReader::wake() {
    if (wakeFD_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFD_, &one, sizeof one);
    }
}

std::size_t LineReader::heldInPipe() const {
    int held = 0;
    return ::ioctl(fd_, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
}

bool LineReader::makeRoom(std::unique_lock<std::mutex>& lock, std::size_t raw) {
    // The bytes as read, and a line feed after each line (a piece of at most maxLine_ bytes, or one
    // ended by a line feed).
    const std::size_t growth = raw + LinesText::perLine * (raw / maxLine_ + 2);
    // At the bound the pipe is left unread, so the writer blocks instead of the engine's memory
    // growing; the batch is ready, and take() lets the reader go on.
    const auto fits = [&] { return stopped_ || lines_.empty() || lines_.bytes() + growth <= bound_; };
    if (!fits()) ready_.set();
    taken_.wait(lock, fits);
    if (stopped_) return false;
    const std::size_t needed = lines_.bytes() + growth;
    if (needed > lines_.capacity()) {
        // A batch that grows large gets the whole bound at once: it is never copied while the
        // reader fills it, and only the pages written to count as memory.
        constexpr std::size_t large = std::size_t{1} << 20;
        lines_.reserve(needed <= large ? std::max(needed, 2 * lines_.capacity()) : std::max(needed, bound_));
    }
    return true;
}

// What the read loop carries from one turn to the next.
struct LineReader::Reading {
    Reading(std::size_t maxLine, std::size_t readSize)
        : splitter(maxLine), buffer(std::make_unique<char[]>(readSize)) {}

    LineSplitter splitter;
    std::unique_ptr<char[]> buffer;
    // Reads go first and the wait only when the pipe is empty: a flooding child is read with one
    // system call per buffer, not two. Only this end of the pipe turns non-blocking.
    bool nonBlocking = false;
    bool mayBeEmpty = true;  // the last read was short, so the next one may find nothing
    // Once draining: how much of what the pipe held when the drain began is still to be read.
    // Only this thread reads the pipe, so reads of at most that much never wait.
    std::optional<std::size_t> drainLeft;
};

void LineReader::run() {
    const std::string name = "reader-" + std::to_string(fd_);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());

    Reading reading(maxLine_, readSize_);
    reading.nonBlocking = wakeFD_ >= 0 && ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK) == 0;
    if (readToEnd(reading) == Turn::ended) keepLastLine(reading.splitter);
    ::close(fd_);
    std::lock_guard<std::mutex> guard(lock_);
    done_.set();
    ready_.set();
}

LineReader::Turn LineReader::readToEnd(Reading& reading) {
    for (;;) {
        if (reading.drainLeft && *reading.drainLeft == 0) return Turn::ended;
        if (!reading.drainLeft && wakeFD_ >= 0 && (reading.mayBeEmpty || !reading.nonBlocking)) {
            const Turn waited = awaitInput(reading);
            if (waited == Turn::again) continue;
            if (waited != Turn::go) return waited;
        }
        const Turn read = readOnce(reading);
        if (read != Turn::again) return read;
    }
}

LineReader::Turn LineReader::awaitInput(Reading& reading) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return errno == EINTR ? Turn::again : Turn::ended;
    if (!fds[1].revents) return Turn::go;
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_) return Turn::stopped;
    reading.drainLeft = heldInPipe();
    return Turn::again;
}

LineReader::Turn LineReader::readOnce(Reading& reading) {
    const std::size_t want = reading.drainLeft ? std::min(*reading.drainLeft, readSize_) : readSize_;
    const ssize_t n = ::read(fd_, reading.buffer.get(), want);
    if (n < 0 && errno == EINTR) return Turn::again;
    if (n < 0 && errno == EAGAIN && reading.nonBlocking) {
        if (reading.drainLeft) return Turn::ended;
        reading.mayBeEmpty = true;
        return Turn::again;
    }
    if (n <= 0) return Turn::ended;
    if (reading.drainLeft) *reading.drainLeft -= static_cast<std::size_t>(n);
    // A full read suggests more is waiting; a short one that the pipe is drained.
    reading.mayBeEmpty = static_cast<std::size_t>(n) < readSize_;
    return keepChunk(reading, std::string_view(reading.buffer.get(), static_cast<std::size_t>(n)));
}

LineReader::Turn LineReader::keepChunk(Reading& reading, std::string_view chunk) {
    std::unique_lock<std::mutex> lock(lock_);
    if (!makeRoom(lock, reading.splitter.pending().size() + chunk.size())) return Turn::stopped;
    reading.splitter.feedRaw(chunk, [this](std::string_view line) { keep(line); });
    // A writer that never lets the pipe run empty is drained too: what it holds now is the end.
    if (!reading.drainLeft && draining_) reading.drainLeft = heldInPipe();
    return Turn::again;
}

void LineReader::keepLastLine(LineSplitter& splitter) {
    std::unique_lock<std::mutex> lock(lock_);
    if (makeRoom(lock, splitter.pending().size())) splitter.finishRaw([this](std::string_view line) { keep(line); });
}

void LineReader::keep(std::string_view line) {
    if (onLine_) onLine_(line);
    lines_.add(line);
}

}  // namespace qbr
