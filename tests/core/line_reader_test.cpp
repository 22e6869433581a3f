#include "browser/line_reader.h"
#include "browser/spawn.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qbr {
namespace {

using Lines = std::vector<std::string>;

const std::string fffd = "\xEF\xBF\xBD";

// Feeds chunks one after the other, then ends the stream.
Lines split(const std::vector<std::string>& chunks, std::size_t maxLine = 0) {
    LineSplitter splitter(maxLine);
    Lines lines;
    for (const auto& chunk : chunks) {
        for (auto& line : splitter.feed(chunk)) lines.push_back(line);
    }
    if (auto last = splitter.finish()) lines.push_back(*last);
    return lines;
}

TEST(LineSplitter, SplitsAtLineFeedsAndDropsOneCarriageReturn) {
    struct Case { std::vector<std::string> chunks; Lines lines; } cases[] = {
        {{"a\r\nb"}, {"a", "b"}},
        {{"a\nb\n"}, {"a", "b"}},
        {{"a\r", "\nb\r"}, {"a", "b"}},        // CRLF split across reads; final CR dropped
        {{"a\r\r\n"}, {"a\r"}},                // only one carriage return goes
        {{"a\rb\n"}, {"a\rb"}},                // a lone CR does not end a line
        {{"\n\n"}, {"", ""}},
        {{"par", "tial", " line"}, {"partial line"}},
        {{"h\xC3", "\xA9llo\n"}, {"h\xC3\xA9llo"}},  // a character split across reads
        {{""}, {}},
        {{"\r"}, {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks), c.lines) << ::testing::PrintToString(c.chunks);
}

TEST(LineSplitter, KeepsTheUnfinishedLinePending) {
    LineSplitter splitter;
    EXPECT_EQ(splitter.feed("one\ntw"), (Lines{"one"}));
    EXPECT_EQ(splitter.pending(), "tw");
    EXPECT_EQ(splitter.feed("o\n"), (Lines{"two"}));
    EXPECT_EQ(splitter.pending(), "");
    EXPECT_EQ(splitter.finish(), std::nullopt);
}

TEST(LineSplitter, ReplacesInvalidUTF8) {
    struct Case { std::string bytes; std::string text; } cases[] = {
        {"ok", "ok"},
        {"\xFF\xFEok", fffd + fffd + "ok"},
        {"a\xE2\x82", "a" + fffd},                    // a truncated sequence is one replacement
        {"\xE2\x82" "b", fffd + "b"},
        {"\xED\xA0\x80", fffd + fffd + fffd},         // an encoded surrogate
        {"\xC0\xAF", fffd + fffd},                    // an overlong form
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80", fffd},
        {"\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + fffd},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repairUTF8(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(split({c.bytes + "\n"}), (Lines{c.text})) << ::testing::PrintToString(c.bytes);
    }
}

TEST(LineSplitter, HandsOutLongLinesInPiecesOfTheBound) {
    struct Case { std::vector<std::string> chunks; std::size_t max; Lines lines; } cases[] = {
        {{"abcdefghij\n"}, 4, {"abcd", "efgh", "ij"}},
        {{"abcdefghij"}, 4, {"abcd", "efgh", "ij"}},
        {{"abcd\n"}, 4, {"abcd"}},
        {{"ab", "cdef", "gh", "\n"}, 4, {"abcd", "efgh"}},
        {{"a\xC3\xA9\xE2\x82\xAC" "b\n"}, 4, {"a\xC3\xA9", "\xE2\x82\xAC" "b"}},  // never inside a character
        {{"abc\r", "\n"}, 3, {"abc"}},         // a trailing CR is not left behind as a line of its own
        {{"abcd\r", "\n"}, 3, {"abc", "d"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split(c.chunks, c.max), c.lines) << ::testing::PrintToString(c.chunks);
}

TEST(LineSplitter, HoldsAtMostTheBoundForAnUnfinishedLine) {
    LineSplitter splitter(1000);
    std::size_t delivered = 0;
    for (int i = 0; i < 100; ++i) {
        for (const auto& piece : splitter.feed(std::string(777, 'x'))) {
            EXPECT_EQ(piece.size(), 1000u);
            delivered += piece.size();
        }
        EXPECT_LE(splitter.pending().size(), 1000u);
    }
    EXPECT_EQ(delivered + splitter.pending().size(), 77700u);
}

// A pipe whose write end the test holds.
struct Pipe {
    int read = -1, write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() { closeWrite(); }
    void closeWrite() {
        if (write >= 0) ::close(write);
        write = -1;
    }
};

Lines drain(LineReader& reader) {
    EXPECT_TRUE(reader.done().wait(30.0));
    return reader.take().decode();
}

TEST(LineReader, DeliversAChildsOutputIncludingALongFinalLine) {
    auto child = Spawn::launch("/bin/sh", {"sh", "-c", "printf 'a\\r\\nb\\n'; head -c 70000 /dev/zero | tr '\\0' x"},
                               {{"PATH", "/usr/bin:/bin"}}, true);
    LineReader reader(child->takeStdout());
    reader.start();
    EXPECT_EQ(child->wait(), 0);
    const Lines lines = drain(reader);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "a");
    EXPECT_EQ(lines[1], "b");
    EXPECT_EQ(lines[2], std::string(70000, 'x'));
}

TEST(LineReader, InvalidUTF8FromAChildArrivesAsReplacementCharacters) {
    auto child = Spawn::launch("/bin/sh", {"sh", "-c", "printf 'bad \\377\\376 end\\n'"}, {}, true);
    LineReader reader(child->takeStdout());
    reader.start();
    child->wait();
    EXPECT_EQ(drain(reader), (Lines{"bad " + fffd + fffd + " end"}));
}

TEST(LineReader, CallsOnLineForEveryLineInOrderOnItsThread) {
    Pipe pipe;
    Lines seen;
    std::thread::id readerThread;
    LineReader reader(pipe.read, [&](std::string_view line) {
        seen.emplace_back(line);
        readerThread = std::this_thread::get_id();
    });
    reader.start();
    ASSERT_EQ(::write(pipe.write, "1\n2\n3", 5), 5);
    pipe.closeWrite();
    EXPECT_EQ(drain(reader), (Lines{"1", "2", "3"}));
    EXPECT_EQ(seen, (Lines{"1", "2", "3"}));
    EXPECT_NE(readerThread, std::this_thread::get_id());
}

TEST(LineReader, StopEndsAReaderWhosePipeStaysOpen) {
    Pipe pipe;
    LineReader reader(pipe.read);
    reader.start();
    ASSERT_EQ(::write(pipe.write, "kept\n", 5), 5);
    while (reader.take().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(reader.done().wait(0.05));
    reader.stop();
    EXPECT_TRUE(reader.done().wait(10.0));
}

// A process outside the job's group may keep the pipe open for ever: a drain keeps what it had
// written, the unfinished last line included, and ends the reader without waiting for more.
TEST(LineReader, DrainKeepsWhatThePipeHoldsAndEndsWhileItStaysOpen) {
    struct Case {
        const char* what;
        std::size_t bound;
    } cases[] = {{"within the bound", 0}, {"held at a small bound", 16}};
    for (const auto& c : cases) {
        Pipe pipe;
        LineReader reader(pipe.read, {}, c.bound);
        reader.start();
        Lines got;
        ASSERT_EQ(::write(pipe.write, "early\n", 6), 6);
        while (got.empty()) {
            for (auto& line : reader.take().decode()) got.push_back(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        const std::string late = "one line\nanother line\nunfinished";
        ASSERT_EQ(::write(pipe.write, late.data(), late.size()), static_cast<ssize_t>(late.size()));
        reader.drain();
        reader.drain();
        while (!reader.done().wait(0.01)) {
            for (auto& line : reader.take().decode()) got.push_back(line);
        }
        for (auto& line : reader.take().decode()) got.push_back(line);
        std::string joined;
        for (const auto& line : got) joined += line + "|";
        // At the small bound long lines come in pieces; what matters is that every byte arrived.
        if (c.bound == 0) {
            EXPECT_EQ(got, (Lines{"early", "one line", "another line", "unfinished"})) << c.what;
        } else {
            std::string bytes;
            for (const auto& line : got) bytes += line;
            EXPECT_EQ(bytes, "earlyone lineanother lineunfinished") << c.what << ": " << joined;
        }
        // The reader let go of the pipe although its write end is still open.
        pollfd end{pipe.write, POLLOUT, 0};
        ASSERT_EQ(::poll(&end, 1, 0), 1) << c.what;
        EXPECT_TRUE(end.revents & POLLERR) << c.what;
    }
}

// The executor floods its output while nobody takes it: the reader stops reading at its bound, so
// the writer blocks; once the consumer takes batches every byte arrives in order.
TEST(LineReader, StopsReadingAtTheBoundUntilTheBatchIsTaken) {
    constexpr std::size_t bound = 4096;
    constexpr std::size_t total = 4 << 20;
    const std::string line = std::string(99, 'y') + "\n";
    const std::string huge = std::string(3 * bound + 17, 'z') + "\n";  // longer than the bound

    Pipe pipe;
    LineReader reader(pipe.read, {}, bound);
    reader.start();
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        std::string all = huge;
        while (all.size() < total) all += line;
        std::size_t off = 0;
        while (off < all.size()) {
            const ssize_t n = ::write(pipe.write, all.data() + off, std::min<std::size_t>(4096, all.size() - off));
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
            written = off;
        }
        pipe.closeWrite();
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Held lines (about one read past the bound), the splitter's partial line and the pipe's own
    // buffer are all the writer could get rid of.
    EXPECT_LT(written.load(), std::size_t{1} << 20);
    EXPECT_FALSE(reader.done().isSet());

    std::string received;
    std::size_t pieces = 0;
    for (;;) {
        const bool ended = reader.done().isSet();
        const LinesText batch = reader.take();
        EXPECT_LE(batch.bytes(), bound);
        for (const auto& l : batch.decode()) {
            EXPECT_LE(l.size(), reader.maxLine());
            if (!l.empty() && l[0] == 'z') ++pieces;
            received += l;
            if (l.empty() || l[0] != 'z' || l.size() < reader.maxLine()) received += '\n';
        }
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    writer.join();
    EXPECT_EQ(pieces, (huge.size() - 1 + reader.maxLine() - 1) / reader.maxLine());
    EXPECT_EQ(received.size(), written.load());
    std::string expected = huge;
    while (expected.size() < total) expected += line;
    EXPECT_TRUE(received == expected);
}

// The executor simulator floods its output through a small bound: it is held up by its own
// writes, and every line arrives once, in order.
TEST(LineReader, SimulatorFloodArrivesWholeThroughASmallBound) {
    auto child = Spawn::launch(std::string(QBR_TESTKIT_DIR) + "/ego-browser-sim", {"ego-browser-sim", "nodejs"},
                               {{"PATH", "/usr/bin:/bin"}}, true);
    constexpr std::size_t bound = 256 << 10;
    LineReader reader(child->takeStdout(), {}, bound);
    reader.start();
    child->writeStdin("const s = 'x'.repeat(999); for (let i = 0; i < 8000; i++) print(i + ' ' + s)");
    std::size_t count = 0, largest = 0;
    bool inOrder = true;
    for (;;) {
        const bool ended = reader.done().wait(0.01);
        const Lines batch = reader.take().decode();
        std::size_t bytes = 0;
        for (const auto& line : batch) {
            inOrder = inOrder && line == std::to_string(count) + " " + std::string(999, 'x');
            bytes += line.size();
            ++count;
        }
        largest = std::max(largest, bytes);
        if (ended) break;
    }
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(count, 8000u);
    EXPECT_TRUE(inOrder);
    EXPECT_LE(largest, bound + 65536);
}

TEST(LineReader, DroppingAnUnstartedReaderClosesItsDescriptor) {
    Pipe pipe;
    { LineReader reader(pipe.read); }
    char byte = 0;
    EXPECT_EQ(::read(pipe.read, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace qbr
