/*
 * Runs each piece of work on its own thread and reclaims ended threads lazily, at the next start
 * or at shutdown, using a flag that each thread sets as its last step.
 */
#include "worker_threads.h"

#include "thread_name.h"

namespace qbr {

WorkerThreads::~WorkerThreads() { stopAndJoin(); }

void WorkerThreads::joinFinished() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        // The flag is set after the work returns, so this join waits only for the thread's last
        // instructions; erasing without it would destroy a joinable std::thread and terminate the
        // process.
        if ((*it)->finished.load()) {
            (*it)->thread.join();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
}

void WorkerThreads::start(std::string name, std::function<void()> work, std::function<void()> stop) {
    joinFinished();
    auto worker = std::make_unique<Worker>();
    Worker* self = worker.get();
    self->stop = std::move(stop);
    // The thread keeps a raw pointer to its Worker, which stays valid because moving the
    // unique_ptr into the list leaves the Worker where it is.
    self->thread = std::thread([self, name = std::move(name), work = std::move(work)] {
        setCurrentThreadName(name);
        work();
        self->finished.store(true);
    });
    workers_.push_back(std::move(worker));
}

void WorkerThreads::stopAndJoin() {
    // Every stop goes out before the first join, so the workers wind down together; a worker may
    // still finish between the check and its stop call.
    for (auto& worker : workers_) {
        if (!worker->finished.load() && worker->stop) worker->stop();
    }
    for (auto& worker : workers_) worker->thread.join();
    workers_.clear();
}

}  // namespace qbr
