#include "browser/line_reader.h"

#include "base/errors.h"
#include "base/utf8.h"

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

namespace qbr {

namespace {

constexpr std::size_t readBufferSize = 65536;
// Where to cut a piece of at most max bytes from the front of text without splitting a character.
std::size_t pieceLength(std::string_view text, std::size_t max) {
    std::size_t cut = max;
    for (int back = 0; back < 3 && cut > 1 && isUTF8Continuation(static_cast<unsigned char>(text[cut])); ++back) --cut;
    return isUTF8Continuation(static_cast<unsigned char>(text[cut])) ? max : cut;
}

}  // namespace

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
    std::vector<std::string> lines;
    feed(bytes, lines);
    return lines;
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& into) {
    // Hands out pieces of maxLine_ from the front of text while more than that (not counting
    // `spare` bytes at its end) is left.
    const auto cutPieces = [&](std::string_view& text, std::size_t spare) {
        while (maxLine_ && text.size() - spare > maxLine_) {
            const std::size_t cut = pieceLength(text, maxLine_);
            into.push_back(repairUTF8(text.substr(0, cut)));
            text.remove_prefix(cut);
        }
    };
    // A complete line: one trailing carriage return goes, then pieces when it is too long.
    const auto emit = [&](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        cutPieces(line, 0);
        into.push_back(repairUTF8(line));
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

std::optional<std::string> LineSplitter::finish() {
    if (pending_.empty()) return std::nullopt;
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    std::string text = repairUTF8(line);
    pending_.clear();
    return text;
}

LineReader::LineReader(int fd, std::function<void(std::string_view)> onLine, std::size_t bound)
    : fd_(fd), onLine_(std::move(onLine)), bound_(bound ? bound : defaultBound),
      wakeFD_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Without its wake-up the reader could neither be drained nor stopped while the pipe stays open,
    // and a job that cannot be ended must not start: the job fails instead (fd is closed, as promised).
    if (wakeFD_ < 0) {
        const int code = errno;
        ::close(fd_);
        throw PyError("OSError", "[Errno " + std::to_string(code) + "] " + errnoText(code));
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
    thread_ = std::thread([this] { run(); });
}

std::vector<std::string> LineReader::take() {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> guard(lock_);
        lines.swap(lines_);
        heldBytes_ = 0;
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

void LineReader::deliver(std::vector<std::string>& batch) {
    std::size_t cost = 0;
    for (const auto& line : batch) {
        if (onLine_) onLine_(line);
        cost += line.size() + sizeof(std::string);
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (lines_.empty()) {
        lines_.swap(batch);
    } else {
        lines_.insert(lines_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
    heldBytes_ += cost;
}

void LineReader::run() {
    const std::string name = "reader-" + std::to_string(fd_);
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());

    LineSplitter splitter(bound_);
    const auto buffer = std::make_unique<char[]>(readBufferSize);
    std::vector<std::string> batch;
    bool stopped = false;
    // Once draining: how much of what the pipe held when the drain began is still to be read.
    // Only this thread reads the pipe, so reads of at most that much never block.
    std::optional<std::size_t> drainLeft;
    for (;;) {
        if (drainLeft && *drainLeft == 0) break;
        if (!drainLeft && wakeFD_ >= 0) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFD_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) {
                std::lock_guard<std::mutex> guard(lock_);
                if (stopped_) {
                    stopped = true;
                    break;
                }
                int held = 0;
                drainLeft = ::ioctl(fd_, FIONREAD, &held) == 0 && held > 0 ? static_cast<std::size_t>(held) : 0;
                continue;
            }
        }
        const std::size_t want = drainLeft ? std::min(*drainLeft, readBufferSize) : readBufferSize;
        const ssize_t n = ::read(fd_, buffer.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (drainLeft) *drainLeft -= static_cast<std::size_t>(n);
        batch.clear();
        splitter.feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), batch);
        deliver(batch);
        // At the bound the pipe is left unread, so the writer blocks instead of the engine's
        // memory growing; take() lets the reader go on.
        std::unique_lock<std::mutex> lock(lock_);
        taken_.wait(lock, [this] { return heldBytes_ < bound_ || stopped_; });
        if (stopped_) {
            stopped = true;
            break;
        }
    }
    if (!stopped) {
        batch.clear();
        if (auto last = splitter.finish()) batch.push_back(std::move(*last));
        deliver(batch);
    }
    ::close(fd_);
    done_.set();
}

}  // namespace qbr
