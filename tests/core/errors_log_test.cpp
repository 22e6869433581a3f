/*
 * Checks how errors are named and worded, and how the stderr log sink writes its lines. The sink
 * tests hand it the write end of a pipe and compare the bytes that come out of the other end. The
 * threaded test reads while the sink writes, because its output is larger than a pipe normally
 * holds.
 */
#include "browser/shlex.h"
#include "base/errors.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qbr {
namespace {

TEST(PyTypeName, NamesErrorsAsTheServerExpects) {
    // A class local to a function has the function in its full name; the expected result is the
    // last part alone, just as Shlex::Error gives Error and std::runtime_error loses its
    // namespace. PyError instead reports the name it was built with, and ServerError's name
    // depends on the factory that made it.
    struct Plain : std::exception {};
    EXPECT_EQ(pyTypeName(ServerError::auth("x")), "AuthError");
    EXPECT_EQ(pyTypeName(ServerError::outOfDate("x")), "OutOfDateError");
    EXPECT_EQ(pyTypeName(ServerError::server("x")), "ServerError");
    EXPECT_EQ(pyTypeName(LLMCallError(LLMCallError::Category::transient, "x", true)), "LLMCallError");
    EXPECT_EQ(pyTypeName(LLMCancelled()), "LLMCancelled");
    EXPECT_EQ(pyTypeName(PyError("KeyError", "job_id")), "KeyError");
    EXPECT_EQ(pyTypeName(std::runtime_error("x")), "runtime_error");
    EXPECT_EQ(pyTypeName(Shlex::Error("No closing quotation")), "Error");
    EXPECT_EQ(pyTypeName(Plain()), "Plain");
}

// The type name is left out of the text, so a caller that wants both must add pyTypeName() itself.
TEST(Describe, IsTheMessageAlone) {
    EXPECT_EQ(describe(PyError("ValueError", "bad value")), "bad value");
    EXPECT_STREQ(PyError("ValueError", "bad value").what(), "bad value");
    EXPECT_EQ(describe(ServerError::auth("token refused")), "token refused");
    EXPECT_EQ(describe(LLMCallError(LLMCallError::Category::config, "no model", false)), "no model");
    EXPECT_EQ(describe(std::runtime_error("boom")), "boom");

    const LLMCallError llm(LLMCallError::Category::permission, "key refused", false);
    EXPECT_EQ(llm.category(), LLMCallError::Category::permission);
    EXPECT_STREQ(LLMCallError::categoryName(llm.category()), "permission");
    EXPECT_FALSE(llm.retryable());
    const PyError py("OSError", "[Errno 2] No such file");
    EXPECT_EQ(py.pyName(), "OSError");
}

// The read end of a pipe that the sink writes into.
class SinkPipe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
    void TearDown() override {
        ::close(fds_[0]);
        // drain() may have closed this end already and marks that with -1; closing the old number
        // again could hit a descriptor opened since.
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    // Everything written so far, once the write end is closed.
    std::string drain() {
        ::close(fds_[1]);
        fds_[1] = -1;
        // read() returns 0 only when no write end is open, so the close above must come first or
        // the loop would wait forever.
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
    int fds_[2] = {-1, -1};
};

// Nothing reads until drain(), so what is logged here must fit in the pipe's buffer.
TEST_F(SinkPipe, PlainLines) {
    StderrLogSink sink(false, fds_[1]);
    sink.info("a");
    sink.success("b");
    sink.warn("x");
    sink.error("d \u00e9");
    sink.info("");
    EXPECT_EQ(drain(), "\u00b7 a\n\u2713 b\n! x\n\u2717 d \u00e9\n\u00b7 \n");
}

// The reset follows the glyph and its space, so the message keeps the terminal's own colour.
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

TEST_F(SinkPipe, LinesFromManyThreadsNeverInterleave) {
    // Lines longer than the pipe's atomic write size, written while a reader drains the pipe.
    const std::string body(10000, 'z');
    // Touched by the reader thread alone until reader.join(), so it needs no lock.
    std::string received;
    std::thread reader([&] {
        char buffer[8192];
        ssize_t n;
        while ((n = ::read(fds_[0], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(n));
    });
    {
        StderrLogSink sink(false, fds_[1]);
        std::vector<std::thread> writers;
        // Four threads with 20 lines each give the 80 lines counted at the end.
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&, t] {
                for (int k = 0; k < 20; ++k) sink.info(std::string(1, char('a' + t)) + body);
            });
        }
        // The writers must finish before the write end is closed, and the close is what ends the
        // reader's loop, so joining the reader earlier would hang.
        for (auto& w : writers) w.join();
    }
    ::close(fds_[1]);
    fds_[1] = -1;
    reader.join();

    const std::string prefix = "\u00b7 ";
    std::size_t lines = 0, at = 0;
    while (at < received.size()) {
        const std::size_t end = received.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = received.substr(at, end - at);
        // The glyph takes two bytes and its space one, then comes the thread's letter and the
        // body: 3 + 1 + 10000 = 10004. A line mixed with another would break this length or the
        // body check.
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
    // The write end stays open during the test, so a blocking read of the emptied pipe would never
    // return.
    ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    // On Linux a pipe write of up to 4096 bytes is all or nothing, so filling with whole blocks
    // leaves no partial block behind.
    const std::string filler(4096, 'f');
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
    // Only the new line arrives: the sink works again after the failure and does not resend any of
    // the dropped one.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "! next\n");
}

}  // namespace
}  // namespace qbr
