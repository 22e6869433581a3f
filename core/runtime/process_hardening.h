#pragma once

namespace qbr {

// What a host does to its own process so that the jobs it runs, which run as the same user, cannot
// read the secrets it holds. Call both first thing in main, before any other thread exists.
namespace ProcessHardening {

// Makes the process non-dumpable: no core file, and no process of the same user (a job among
// them) may attach to it or read its memory or its /proc/<pid>/environ.
void forbidInspection();

// Removes the driver token and the LLM key from the process's environment once the host has read
// them. Their values are overwritten where they lie first: /proc/<pid>/environ shows the
// environment as the process started, whatever unsetenv() did to the variables since.
void eraseSecretsFromEnvironment();

// The same for one variable.
void eraseFromEnvironment(const char* name);

}  // namespace ProcessHardening

}  // namespace qbr
