#include "runtime/process_hardening.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qbr {
namespace {

// putenv() puts the caller's own text in the environment, as the kernel's block of the
// environment the process started with is: the secret must be gone from that text, not only
// from the variables.
TEST(ProcessHardening, SecretsAreOverwrittenWhereTheyLieThenRemoved) {
    // Static, filled anew on each run: the environment keeps pointing at them whatever the test
    // does, a failed assertion's early return included; the guard takes the names out again.
    static char token[] = "QBR_DRIVER_TOKEN=tok-secret-1234";
    static char key[] = "QBR_LLM_API_KEY=sk-secret-5678";
    static char kept[] = "QBR_SERVER_URL=http://127.0.0.1:1";
    std::strcpy(token, "QBR_DRIVER_TOKEN=tok-secret-1234");
    std::strcpy(key, "QBR_LLM_API_KEY=sk-secret-5678");
    const struct Unset {
        ~Unset() {
            for (const char* name : {"QBR_DRIVER_TOKEN", "QBR_LLM_API_KEY", "QBR_SERVER_URL"}) ::unsetenv(name);
        }
    } unset;
    ASSERT_EQ(::putenv(token), 0);
    ASSERT_EQ(::putenv(key), 0);
    ASSERT_EQ(::putenv(kept), 0);

    ProcessHardening::eraseSecretsFromEnvironment();

    EXPECT_EQ(std::getenv("QBR_DRIVER_TOKEN"), nullptr);
    EXPECT_EQ(std::getenv("QBR_LLM_API_KEY"), nullptr);
    const std::size_t tokenName = std::strlen("QBR_DRIVER_TOKEN=");
    const std::size_t keyName = std::strlen("QBR_LLM_API_KEY=");
    EXPECT_TRUE(std::all_of(token + tokenName, token + sizeof token, [](char c) { return c == '\0'; }));
    EXPECT_TRUE(std::all_of(key + keyName, key + sizeof key, [](char c) { return c == '\0'; }));
    ASSERT_NE(std::getenv("QBR_SERVER_URL"), nullptr);
    EXPECT_STREQ(std::getenv("QBR_SERVER_URL"), "http://127.0.0.1:1");

    ProcessHardening::eraseFromEnvironment("QBR_NOT_SET");  // nothing to do, nothing breaks
}

TEST(ProcessHardening, TheProcessBecomesUndumpable) {
    // In a child of its own, so that the test process stays as it was.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool before = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
        ProcessHardening::forbidInspection();
        ::_exit(before && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qbr
