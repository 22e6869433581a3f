#pragma once

#include <functional>

namespace qbr {

// The application keeps all of its state on one thread: the thread that created the
// QCoreApplication and runs its event loop. These helpers move work there and guard
// main-thread-only entry points.

// True on the thread of the QCoreApplication instance (false when there is none).
bool isMainThread();

// Ends the process with a message naming `who` unless called on the main thread. Calling a
// main-thread-only operation from elsewhere is a programming error that must not go unnoticed,
// also in release builds.
void requireMainThread(const char* who);

// Runs `task` on a later turn of the main thread's event loop; callable from any thread. The
// task is dropped (unrun) when the application object is gone. A task that must not outlive its
// owner captures a QPointer to it, created on the main thread, and checks it when it runs.
void postToMainThread(std::function<void()> task);

}  // namespace qbr
