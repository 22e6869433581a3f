/*
 * Checks that the driver's home directory and env file path follow the current value of HOME, and
 * that an unset HOME still gives an absolute path.
 */
#include "base/constants.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qbr {
namespace {

TEST(DriverConstantsTest, EnvFileFollowsTheHomeFolder) {
    const char* old = std::getenv("HOME");
    // Copied before the loop, because setenv may overwrite or free the text that getenv pointed
    // to.
    const std::string saved = old ? old : "";
    struct Case {
        const char* home;
        const char* envFile;
    } cases[] = {
        {"/home/ada", "/home/ada/.config/qbr/driver.env"},
        {"/home/ada/", "/home/ada/.config/qbr/driver.env"},
        {"/", "/.config/qbr/driver.env"},
    };
    for (const auto& c : cases) {
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(DriverConstants::envFile(), c.envFile) << c.home;
        EXPECT_EQ(DriverConstants::homeDirectory(), c.home);
    }
    ::unsetenv("HOME");
    const std::string fallback = DriverConstants::homeDirectory();
    if (old) ::setenv("HOME", saved.c_str(), 1);
    EXPECT_FALSE(fallback.empty());
    EXPECT_EQ(fallback.front(), '/');
}

}  // namespace
}  // namespace qbr
