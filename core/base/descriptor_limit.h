#pragma once

#include <cstdint>

namespace qbr {

// The process's limit on open descriptors (RLIMIT_NOFILE).
struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
    std::uint64_t original = 0;  // the soft limit before it was raised: what children get back
};

// Raises the soft limit to the hard one and returns the limits in force afterwards. Each LLM job
// holds a few descriptors while it runs (its connections and their wake-ups), so a thousand of them
// need more than the usual soft limit of 1024; the hard limit is what the administrator allows.
// Nothing in the engine uses select(), so descriptors above 1024 are safe; programs it starts may,
// so the hosts hand `original` to the engine, which restores it in every child. Hosts call it once
// at start-up, before any thread exists.
DescriptorLimit raiseDescriptorLimit();

}  // namespace qbr
