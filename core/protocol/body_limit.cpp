#include "protocol/body_limit.h"

#include <algorithm>
#include <utility>

namespace qbr {

std::optional<std::size_t> BodyLimit::largest() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!smallestRefused_) return std::nullopt;
    return largestTaken_ > 0 ? largestTaken_ : *smallestRefused_ - 1;
}

void BodyLimit::refused(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    smallestRefused_ = std::min(bytes, smallestRefused_.value_or(bytes));
    // A limit that shrank (another proxy, a new setting) makes larger bodies taken earlier no guide.
    if (largestTaken_ >= *smallestRefused_) largestTaken_ = 0;
}

void BodyLimit::taken(std::size_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    if (smallestRefused_ && bytes >= *smallestRefused_) {
        // The limit grew: what was refused before is no longer a bound, and cutting goes by what
        // is taken now.
        smallestRefused_ = bytes + 1;
    }
    largestTaken_ = std::max(largestTaken_, bytes);
}

bool BodyLimit::firstTime(Note note) {
    std::lock_guard<std::mutex> guard(lock_);
    return !std::exchange(noted_[static_cast<int>(note)], true);
}

}  // namespace qbr
