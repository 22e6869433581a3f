#pragma once

#include "base/event.h"

#include <mutex>
#include <string>
#include <thread>

namespace qbr {

// Feeds a child's standard input on a thread of its own ("stdin-" + fd). A program larger than the
// pipe holds is written as the child reads it, so a child that reads slowly, or never, holds up
// nobody: the caller's heartbeats, cancels and stops go on meanwhile, and a kill ends the write
// (the pipe breaks, or stop() abandons it when something outside the child still holds its end).
// The writer owns fd: it closes it once everything is written, the child has closed its end, a
// write failed, or stop() was called. Broken pipes raise no signal.
//
// Thread-safe: stop() and done() may be called from any thread while the writer runs.
class StdinWriter {
public:
    // Takes fd over. Throws PyError "OSError" (with fd closed) when its wake-up cannot be made.
    StdinWriter(int fd, std::string text);
    // Stops the writer (see stop()) and joins its thread; closes fd if it was never started.
    ~StdinWriter();
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;

    // Launches the thread; call once.
    void start();
    // Abandons what is not written yet; the writer closes fd and ends soon. Safe more than once.
    void stop();
    // Set once the writer has closed fd, for whichever reason.
    Event& done() { return done_; }

private:
    void run();
    // Writes what the pipe takes now; false once writing is over (all written, or it failed).
    bool writeSome();

    // Fixed after construction.
    const int fd_;
    const std::string text_;
    int wakeFD_ = -1;  // an eventfd written by stop()

    std::size_t written_ = 0;  // the writer thread's alone

    std::mutex lock_;
    bool stopped_ = false;  // guarded by lock_

    Event done_;
    std::thread thread_;
};

}  // namespace qbr
