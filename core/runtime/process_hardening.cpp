/*
 * Shuts other processes out of this one and wipes secret values from its environment in place.
 */
#include "runtime/process_hardening.h"

#include "base/constants.h"

#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>

extern char** environ;

namespace qbr::ProcessHardening {

void forbidInspection() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void eraseSecretsFromEnvironment() {
    eraseFromEnvironment(DriverConstants::tokenEnv);
    eraseFromEnvironment(DriverConstants::llmKeyEnv);
}

void eraseFromEnvironment(const char* name) {
    const std::size_t length = ::strlen(name);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The "=" test spares longer names: erasing "KEY" leaves "KEY_FILE=x" alone.
        if (::strncmp(*entry, name, length) != 0 || (*entry)[length] != '=') continue;
        // Found before unsetenv() runs, which drops the entry and with it the way to these bytes.
        char* value = *entry + length + 1;
        ::explicit_bzero(value, ::strlen(value));
    }
    ::unsetenv(name);
}

}  // namespace qbr::ProcessHardening
