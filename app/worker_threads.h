#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>

namespace qbr {

// Threads that the application starts for one blocking piece of work each (an HTTP request, a
// dry run of the engine) and that must not outlive their owner: finished ones are joined as new
// ones start, and stopAndJoin() — also run by the destructor — asks the unfinished ones to stop
// and waits for them.
//
// Owned and used on one thread (the main thread); only the work runs elsewhere.
class WorkerThreads {
public:
    WorkerThreads() = default;
    ~WorkerThreads();
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs `work` on a new thread called `name` (cut to the 15 characters Linux keeps). `stop`
    // makes the work return soon; it is called only by stopAndJoin(), while the work may still run.
    void start(std::string name, std::function<void()> work, std::function<void()> stop);
    void stopAndJoin();

private:
    struct Worker {
        std::thread thread;
        std::function<void()> stop;
        std::atomic<bool> finished = false;
    };
    void joinFinished();

    std::list<std::unique_ptr<Worker>> workers_;
};

}  // namespace qbr
