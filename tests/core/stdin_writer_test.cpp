#include "browser/stdin_writer.h"

#include "browser/line_reader.h"
#include "base/errors.h"
#include "browser/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

namespace qbr {
namespace {

TEST(StdinWriter, FeedsAChildThatReadsItAllThenClosesTheInput) {
    const std::string text = std::string(3 << 20, 'x') + "\n";
    auto child = Spawn::launch("/bin/sh", {"sh", "-c", "wc -c"}, {{"PATH", "/usr/bin:/bin"}}, true);
    LineReader reader(child->takeStdout());
    reader.start();
    StdinWriter writer(*child->takeStdin(), text);
    writer.start();
    EXPECT_TRUE(writer.done().wait(30.0));
    EXPECT_EQ(child->wait(), 0);
    ASSERT_TRUE(reader.done().wait(30.0));
    EXPECT_EQ(reader.take().decode(), std::vector<std::string>{std::to_string(text.size())});
}

// The writer never holds up its caller: a child that never reads leaves it waiting on its own
// thread, and stop() or the child's end (a broken pipe, which raises no signal) ends it.
TEST(StdinWriter, AChildThatDoesNotReadHoldsUpOnlyTheWriter) {
    const std::string text(4 << 20, 'x');
    for (bool stop : {true, false}) {
        auto child = Spawn::launch("/bin/sleep", {"sleep", "30"}, {}, true);
        StdinWriter writer(*child->takeStdin(), text);
        writer.start();
        EXPECT_FALSE(writer.done().wait(0.2)) << "the pipe cannot hold it all";
        if (stop) {
            writer.stop();
        } else {
            child->signalGroup(SIGKILL);
        }
        EXPECT_TRUE(writer.done().wait(10.0)) << (stop ? "stop" : "child killed");
        child->signalGroup(SIGKILL);
        child->wait();
    }
}

TEST(StdinWriter, DroppingAnUnstartedWriterClosesItsDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    { StdinWriter writer(fds[1], "never written"); }
    char byte;
    EXPECT_EQ(::read(fds[0], &byte, 1), 0) << "the write end is still open";
    ::close(fds[0]);
}

// Without a wake-up descriptor neither the writer nor the reader could be stopped while the child
// holds its pipe, so they refuse to be made, and close what they were given. The limit on
// descriptors is lowered in a child process of the test, so nothing else in it can run short.
TEST(StdinWriter, NoWakeUpDescriptorIsAFailureToStartForWriterAndReader) {
    const auto refusedAtTheLimit = [](bool writer) {
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(3);
        const int next = ::dup(0);
        if (next < 0) ::_exit(3);
        ::close(next);
        rlimit before{};
        if (::getrlimit(RLIMIT_NOFILE, &before) != 0) ::_exit(3);
        const rlimit limit{static_cast<rlim_t>(next), before.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        const int given = writer ? fds[1] : fds[0];
        try {
            if (writer) {
                StdinWriter refused(given, "text");
            } else {
                LineReader refused(given);
            }
        } catch (const PyError& e) {
            // The sanitizers' runtime needs descriptors of its own to look at the exception.
            if (::setrlimit(RLIMIT_NOFILE, &before) != 0) ::_exit(3);
            const bool closed = ::fcntl(given, F_GETFD) == -1;
            ::_exit(closed && e.pyName() == "OSError" && e.message().starts_with("[Errno 24] ") ? 0 : 2);
        }
        ::_exit(1);
    };
    EXPECT_EXIT(refusedAtTheLimit(true), ::testing::ExitedWithCode(0), "") << "the writer";
    EXPECT_EXIT(refusedAtTheLimit(false), ::testing::ExitedWithCode(0), "") << "the reader";
}

}  // namespace
}  // namespace qbr
