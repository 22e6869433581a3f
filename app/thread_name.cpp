/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "thread_name.h"

#include <pthread.h>

namespace qbr {

namespace {
constexpr std::size_t maxThreadName = 15;
}

void setCurrentThreadName(std::string_view name) {
    // The copy supplies the terminating NUL; Linux refuses a longer name instead of cutting it.
    const std::string cut(name.substr(0, maxThreadName));
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string currentThreadName() {
    char buffer[maxThreadName + 1] = {};
    if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
    return buffer;
}

}  // namespace qbr
