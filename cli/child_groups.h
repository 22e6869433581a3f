#pragma once

#include <sys/types.h>

#include <vector>

namespace qbr {

// The process groups this process's children lead. The engine starts every executor as the leader
// of a group of its own, so one signal to the group also reaches whatever the executor started.
namespace ChildGroups {

// The ids of this process's children that lead their own process group (read from /proc).
std::vector<pid_t> leaders();

// Sends `signal` to every group in leaders(); the host's last resort when the user insists on
// stopping at once.
void signalAll(int signal);

}  // namespace ChildGroups

}  // namespace qbr
