/*
 * Checks the exact bytes a StderrLogSink puts on a descriptor, by giving it the write end of a
 * pipe and reading the other end. Tests with little output write first and then call drain(),
 * which closes the write end so that reading can finish. The threaded test needs a reader running
 * alongside, and the write-error test reads by hand from a non-blocking pipe. The journal test
 * opens a pipe per case, because JOURNAL_STREAM must name that very pipe.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>

#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

// The read end of a pipe that the sink writes into.
class SinkPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // Everything written so far, once the write end is closed.
    std::string drain() {
        ::close(fds_[1]);
        // TearDown skips a negative descriptor; otherwise it would close the same number twice.
        fds_[1] = -1;
        // read() returns 0 only once no write end is open, so without the close above this loop
        // would block for ever.
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(SinkPipe, PlainLines) {
    StderrLogSink sink(false, fds_[1]);
    sink.info("a");
    sink.success("b");
    sink.warn("x");
    sink.error("d \u00e9");
    sink.info("");
    // The empty message still gets its glyph, space and newline.
    EXPECT_EQ(drain(), "\u00b7 a\n\u2713 b\n! x\n\u2717 d \u00e9\n\u00b7 \n");
}

TEST_F(SinkPipe, ColouredLinesColourOnlyTheGlyph) {
    StderrLogSink sink(true, fds_[1]);
    sink.info("a");
    sink.success("b");
    sink.warn("c");
    sink.error("x");
    EXPECT_EQ(drain(),
              "\x1b[36m\u00b7 \x1b[0ma\n"
              "\x1b[32m\u2713 \x1b[0mb\n"
              "\x1b[33m! \x1b[0mc\n"
              "\x1b[31m\u2717 \x1b[0mx\n");
}

TEST_F(SinkPipe, WithoutAColourChoiceAPipeIsPlain) {
    StderrLogSink sink(std::nullopt, fds_[1]);
    sink.warn("x");
    EXPECT_EQ(drain(), "! x\n");
}

// What JOURNAL_STREAM says decides the priority prefix: only the descriptor's own device and
// inode make the sink write for the journal.
TEST(StderrLogSinkJournal, PrioritiesOnlyWhenTheDescriptorIsTheJournalStream) {
    const std::string plain = "\u00b7 a\n\u2713 b\n! c\n\u2717 d\n";
    // Each case turns the pipe's "device:inode" into the variable's value; nullopt unsets it.
    struct Case {
        const char* what;
        // A function rather than a string, since device and inode are known only once the case's
        // pipe exists.
        std::function<std::optional<std::string>(const std::string& self, const struct stat&)> stream;
        std::string expected;
    } cases[] = {
        {"unset", [](const std::string&, const struct stat&) { return std::nullopt; }, plain},
        {"this pipe", [](const std::string& self, const struct stat&) { return self; },
         "<6>\u00b7 a\n<6>\u2713 b\n<4>! c\n<3>\u2717 d\n"},
        {"another inode", [](const std::string&, const struct stat& st) {
             // Same device, inode one higher: a sink that compared the device alone would add
             // prefixes here.
             return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1); }, plain},
        {"empty", [](const std::string&, const struct stat&) { return std::string(); }, plain},
        {"no inode", [](const std::string&, const struct stat& st) { return std::to_string(st.st_dev); }, plain},
        {"trailing text", [](const std::string& self, const struct stat&) { return self + "x"; }, plain},
    };
    const char* saved = std::getenv("JOURNAL_STREAM");
    // Copied, because the setenv and unsetenv calls below may invalidate the pointer getenv
    // returned.
    const std::optional<std::string> restore = saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        struct stat st {};
        ASSERT_EQ(::fstat(fds[1], &st), 0);
        // The variable is in place before the sink is constructed, so the case holds whether the
        // sink reads it then or at each line.
        const auto stream = c.stream(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino), st);
        if (stream) ::setenv("JOURNAL_STREAM", stream->c_str(), 1);
        else ::unsetenv("JOURNAL_STREAM");
        {
            StderrLogSink sink(false, fds[1]);
            sink.info("a");
            sink.success("b");
            sink.warn("c");
            sink.error("d");
        }
        ::close(fds[1]);
        std::string out;
        char buffer[256];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        EXPECT_EQ(out, c.expected) << c.what;
    }
    if (restore) ::setenv("JOURNAL_STREAM", restore->c_str(), 1);
    else ::unsetenv("JOURNAL_STREAM");
}

TEST_F(SinkPipe, LinesFromManyThreadsNeverInterleave) {
    // Lines longer than the pipe's atomic write size, written while a reader drains the pipe.
    const std::string body(10000, 'z');
    std::string received;
    // The 80 lines of 10005 bytes come to 800400, far more than a pipe holds by default on Linux,
    // so the writers would block without this thread.
    std::thread reader([&] {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    {
        StderrLogSink sink(false, fds_[1]);
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                // The leading letter differs per thread, so a piece of another thread's line
                // inside the z's spoils the comparison below.
                for (int k = 0; k < 20; ++k) sink.info(std::string(1, char('a' + t)) + body);
            });
        }
        for (auto& w : writers) w.join();
    }
    ::close(fds_[1]);
    fds_[1] = -1;
    // The reader ends only after the close above; once joined, received can be read without a
    // lock.
    reader.join();

    const std::string prefix = "\u00b7 ";
    std::size_t lines = 0, at = 0;
    while (at < received.size()) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(at, end - at);
        // The glyph takes two bytes in UTF-8, so this is 3 + 1 + 10000 = 10004.
        ASSERT_EQ(line.size(), prefix.size() + 1 + body.size());
        EXPECT_EQ(line.substr(prefix.size() + 1), body);
        at = end + 1;
        ++lines;
    }
    EXPECT_EQ(lines, 80u);
}

TEST_F(SinkPipe, AWriteErrorDropsTheRestOfTheLine) {
    // A full non-blocking pipe answers EAGAIN: the sink must give the line up, not spin on it.
    ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
    // The write end stays open, so a blocking read end would hang the emptying loop below instead
    // of ending it with EAGAIN.
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    // Fills the pipe until write() returns -1.
    while (::write(fds_[1], filler.data(), filler.size()) > 0) {
    }
    StderrLogSink sink(false, fds_[1]);
    sink.error("lost");

    char buffer[4096];
    while (::read(fds_[0], buffer, sizeof buffer) > 0) {
    }
    sink.warn("next");
    const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    // An exact match: the failed line is not kept and sent later ahead of this one.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "! next\n");
}

}  // namespace
}  // namespace qbr
