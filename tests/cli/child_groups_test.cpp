#include "child_groups.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace qbr {
namespace {

// A child that leads its own process group and would outlive the test unless it is killed.
pid_t startGroupLeader() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may win the race; both ask for the same
    return pid;
}

TEST(ChildGroups, FindsAndKillsTheGroupsOurChildrenLead) {
    const pid_t leader = startGroupLeader();
    ASSERT_GT(leader, 0);
    const pid_t member = ::fork();  // a child in our own group: not a leader of its own
    if (member == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto found = ChildGroups::leaders();
    EXPECT_NE(std::find(found.begin(), found.end(), leader), found.end());
    EXPECT_EQ(std::find(found.begin(), found.end(), member), found.end());

    ChildGroups::signalAll(SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    EXPECT_EQ(::waitpid(member, &status, WNOHANG), 0) << "a child in our own group was killed";
    ::kill(member, SIGKILL);
    ::waitpid(member, &status, 0);
}

}  // namespace
}  // namespace qbr
