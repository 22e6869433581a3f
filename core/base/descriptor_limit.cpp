/*
 * Lifts the soft descriptor limit as far as the kernel agrees to and reports what is then in force
 * beside the starting value.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <fstream>

namespace qbr {

namespace {

// An unlimited hard limit still stops at the kernel's fs.nr_open.
rlim_t kernelCeiling() {
    std::ifstream file("/proc/sys/fs/nr_open");
    unsigned long long value = 0;
    return (file >> value) && value > 0 ? static_cast<rlim_t>(value) : RLIM_INFINITY;
}

}  // namespace

DescriptorLimit raiseDescriptorLimit() {
    rlimit limit{};
    // A failed read returns zeros in all three fields, original included.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    const auto original = static_cast<std::uint64_t>(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            raised.rlim_cur = kernelCeiling();
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    // After an attempt these come from a fresh getrlimit, so a refused raise shows the soft limit
    // still in force.
    return {static_cast<std::uint64_t>(limit.rlim_cur), static_cast<std::uint64_t>(limit.rlim_max), original};
}

}  // namespace qbr
