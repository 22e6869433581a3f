#pragma once

#include <string>
#include <string_view>

namespace qbr {

// Names the calling thread, as debuggers and `ps -L` show it. Linux keeps at most 15 bytes of a
// thread name, so a longer name is cut to its first 15 bytes ("qbr-driver-dryrun" becomes
// "qbr-driver-dryr").
void setCurrentThreadName(std::string_view name);

// The calling thread's name as the system holds it.
std::string currentThreadName();

}  // namespace qbr
