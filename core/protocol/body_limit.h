#pragma once

#include <cstddef>
#include <mutex>
#include <optional>

namespace qbr {

// How large a request body the server takes, as learned from the bodies it refused for their size
// (413, often a proxy's limit rather than the server's own) and the ones it took. Kept for the rest
// of the run, so that once one upload was refused, later ones are cut to fit before they are sent
// instead of being refused again.
// Thread-safe: one per run, shared by every job's uploads.
class BodyLimit {
public:
    // The largest body to send: none until a body was refused; then the largest one taken that is
    // smaller than every refused one, or one byte less than the smallest refused when none such was
    // taken yet.
    std::optional<std::size_t> largest() const;
    // A body of `bytes` was refused for its size.
    void refused(std::size_t bytes);
    // A body of `bytes` was taken.
    void taken(std::size_t bytes);
    // What the uploads tell the log once per run: that they are cut to fit, and that a line is
    // sent in pieces.
    enum class Note { cutting, lineInPieces };
    // True the first time only.
    bool firstTime(Note note);

private:
    mutable std::mutex lock_;
    std::optional<std::size_t> smallestRefused_;  // guarded by lock_
    std::size_t largestTaken_ = 0;                // guarded by lock_; below smallestRefused_
    bool noted_[2] = {false, false};              // guarded by lock_, by Note
};

}  // namespace qbr
