// A job's output on its way to the server is held as it was read, and the bound on what a job may
// hold counts those bytes; the escaping is done as an upload's body is built. A flood of characters
// that cost six bytes each on the wire is gathered as fast, and held in batches as large, as one of
// plain ASCII.

#include "serving/serve_fixture.h"

#include "base/lines_text.h"
#include "base/py_json.h"
#include "browser/line_reader.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

namespace qbr {
namespace {

using testkit::jobRecord;
using testkit::runJob;
using testkit::ServeHarness;

const std::string fffd = "\xEF\xBF\xBD";

JV arrayOf(const std::vector<std::string>& lines) {
    JV::Array items;
    for (const auto& line : lines) items.push_back(JV::string(line));
    return JV::array(std::move(items));
}

TEST(LinesText, HoldsTheLinesAsTheUploadWritesThem) {
    struct Case { std::vector<std::string> lines; std::vector<std::string> decoded; } cases[] = {
        {{}, {}},
        {{""}, {""}},
        {{"plain", "two"}, {"plain", "two"}},
        {{"q\"b\\s/"}, {"q\"b\\s/"}},
        {{"\x01\t\x1f\x7f"}, {"\x01\t\x1f\x7f"}},
        {{"\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x98\x80"}, {"\xE6\xBC\xA2\xE5\xAD\x97", "\xF0\x9F\x98\x80"}},
        {{"bad \xFF\xFE end", "a\xE2\x82"}, {"bad " + fffd + fffd + " end", "a" + fffd}},
    };
    for (const auto& c : cases) {
        const LinesText text = LinesText::of(c.lines);
        const std::string array = PyJSON::write(arrayOf(c.decoded));
        std::string items;
        LinesText::encode(text.all(), items);
        EXPECT_EQ("[" + items + "]", array) << ::testing::PrintToString(c.lines);
        EXPECT_EQ(LinesText::encodedSize(text.all()), items.size());
        EXPECT_LE(items.size(), LinesText::encodedBound(text.all()));
        EXPECT_EQ(text.count(), c.lines.size());
        EXPECT_EQ(text.decode(), c.decoded);
    }
}

// An encoding bounded in bytes takes whole lines, as many as fit, whatever the lines hold (quotes,
// backslashes, the separator itself); cut() and halve() part the same lines between lines.
TEST(LinesText, ABoundedEncodingTakesWholeLinesAsManyAsFit) {
    const std::vector<std::string> lines = {"a", "", "q\"", "\\", "\", \"", "\\\"", "\x01\xE6\xBC\xA2", "end \"\\"};
    const LinesText text = LinesText::of(lines);
    const auto encoded = [](const std::vector<std::string>& some) {
        std::string items;
        LinesText::encode(LinesText::of(some).all(), items);
        return items;
    };
    for (std::size_t upTo = 0; upTo <= LinesText::encodedSize(text.all()) + 1; ++upTo) {
        std::string items;
        const std::size_t count = LinesText::encode(text.all(), items, upTo);
        ASSERT_GE(count, 1u);
        const std::vector<std::string> front(lines.begin(), lines.begin() + static_cast<long>(count));
        EXPECT_EQ(items, encoded(front)) << upTo;
        if (count > 1) {
            EXPECT_LE(items.size(), upTo);
        }
        if (count < lines.size()) {
            const std::vector<std::string> more(lines.begin(), lines.begin() + static_cast<long>(count) + 1);
            EXPECT_GT(encoded(more).size(), upTo) << upTo << ": one more line would have fit";
        }
        const auto [taken, rest] = LinesText::cut(text.all(), count);
        EXPECT_EQ(LinesText::decode(taken), front);
        EXPECT_EQ(LinesText::decode(rest), std::vector<std::string>(lines.begin() + static_cast<long>(count), lines.end()));
    }
    const LinesText two = LinesText::of({"one", "two"});
    const auto [first, second] = LinesText::halve(two.all());
    EXPECT_EQ(LinesText::decode(first), std::vector<std::string>{"one"});
    EXPECT_EQ(LinesText::decode(second), std::vector<std::string>{"two"});
}

// What an upload of held lines puts on the wire is what the list form sends, small or large.
TEST(LinesText, AnUploadSendsTheHeldTextAsItsBody) {
    testkit::FakeServer server;
    Api api(server.url(), "token-1234", std::nullopt, std::nullopt, std::nullopt);
    for (const std::size_t count : {std::size_t{3}, std::size_t{5000}}) {
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i) + " \x01\xE6\xBC\xA2");
        api.upload(7, LinesText::of(lines));
        api.lines(8, lines);
        const auto sent = server.requestsTo("/api/driver/jobs/7/lines");
        const auto listed = server.requestsTo("/api/driver/jobs/8/lines");
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(sent[0].body, PyJSON::write(JV::object({{"lines", arrayOf(lines)}}))) << count;
        EXPECT_EQ(sent[0].body, listed[0].body);
        server.clearRequests();
    }
}

// Lines of 99 bytes of one kind: each costs its own number of bytes in the upload.
struct Kind {
    const char* name;
    std::string line;     // as the executor prints it
    std::string decoded;  // as the server reads it
};

std::vector<Kind> kinds() {
    std::string cjk;
    for (int i = 0; i < 33; ++i) cjk += "\xE6\xBC\xA2";
    std::string invalidDecoded;
    for (int i = 0; i < 99; ++i) invalidDecoded += fffd;
    return {
        {"ascii", std::string(99, 'x'), std::string(99, 'x')},
        {"cjk", cjk, cjk},
        {"control", std::string(99, '\x01'), std::string(99, '\x01')},
        {"invalid", std::string(99, '\xFF'), invalidDecoded},
    };
}

// The reader's batches never pass the bound in bytes as read, whatever the lines hold, and every
// line arrives once and in order.
TEST(LineReader, TheBoundCountsTheBytesAsRead) {
    constexpr std::size_t bound = 64 << 10;
    constexpr std::size_t count = 4000;
    for (const Kind& kind : kinds()) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        LineReader reader(fds[0], {}, bound);
        reader.start();
        std::thread writer([&] {
            std::string all;
            for (std::size_t i = 0; i < count; ++i) all += std::to_string(i) + " " + kind.line + "\n";
            for (std::size_t off = 0; off < all.size();) {
                const ssize_t n = ::write(fds[1], all.data() + off, all.size() - off);
                ASSERT_GT(n, 0);
                off += static_cast<std::size_t>(n);
            }
            ::close(fds[1]);
        });
        std::size_t next = 0, largest = 0;
        bool inOrder = true;
        for (;;) {
            const bool ended = reader.done().wait(0.005);
            const LinesText batch = reader.take();
            largest = std::max(largest, batch.bytes());
            for (const auto& line : batch.decode()) {
                inOrder = inOrder && line == std::to_string(next) + " " + kind.decoded;
                ++next;
            }
            if (ended) break;
        }
        writer.join();
        EXPECT_EQ(next, count) << kind.name;
        EXPECT_TRUE(inOrder) << kind.name;
        EXPECT_LE(largest, bound) << kind.name;
        // The bound is what is held, not a tenth of it.
        EXPECT_GT(largest, bound / 2) << kind.name;
    }
}

Timings floodTimings(double heartbeat, std::size_t bound) {
    Timings timings = testkit::fastTimings();
    timings.heartbeat = heartbeat;
    timings.pendingOutputLimit = bound;
    return timings;
}

// A flood's server keeps only counts, so that the test's memory is the engine's.
void countOnly(ServeHarness& h) {
    h.server.keepBodies(false);
    h.book.countOnly(true);
    h.makeDriver();
}

// A flood of each kind through the whole engine: every line arrives, no upload carries more than the
// bound in bytes as read, and the engine's memory grows by a few bounds at most (the body of the
// batch in flight, escapes included, among them).
TEST(WorkerFlood, EveryKindOfFloodIsHeldToTheBound) {
    const std::size_t lines = testkit::sanitized ? 20'000 : 200'000;
    constexpr std::size_t bound = 4 << 20;
    for (const Kind& kind : kinds()) {
        ServeHarness h(floodTimings(0.05, bound));
        countOnly(h);

        testkit::PeakResident memory;
        // The line is written with printf's octal escapes: a job's program is JSON text, so it
        // cannot carry the bytes themselves.
        std::string octal;
        for (unsigned char c : kind.line) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            octal += escape;
        }
        const std::string script = "line=$(printf '" + octal + "'); yes \"$line\" | head -n " + std::to_string(lines);
        const auto done = runJob(h, jobRecord(1, script), 600);
        memory.stop();

        ASSERT_TRUE(done) << kind.name;
        EXPECT_EQ(done->exitCode, 0) << kind.name;
        EXPECT_EQ(h.book.lineCount(1), lines) << kind.name;
        EXPECT_EQ(h.book.byteCount(1), lines * kind.decoded.size()) << kind.name;
        const std::size_t perLine = kind.line.size() + LinesText::perLine;
        std::size_t largest = 0;
        for (const auto& upload : h.book.uploads(1)) largest = std::max(largest, upload.lineCount);
        EXPECT_LE(largest * perLine, bound) << kind.name << ": " << largest << " lines in one upload";
        // The process holds the engine's share (the batch being filled, the batch in flight and
        // its body: some 3.25 bounds) and the fake server's, which reads each body three times over
        // (the bytes off the wire, the parsed request, the recorded copy), each string grown by
        // doubling; glibc's per-thread arenas keep what they freed. Together they peak at 8 to 12.5
        // bounds on an idle machine, more under load. An engine that kept an escape-heavy flood
        // whole (some 30 bounds as JSON) goes far past 16.
        const std::size_t growth = memory.growth();
        if (!testkit::sanitized) {
            EXPECT_LT(growth, 16 * bound) << kind.name << ": peak growth " << (growth >> 20) << " MiB";
        }
    }
}

// A batch that reaches the bound goes at once, not at the next beat: with a beat far longer than
// the whole flood takes, a flood of many bounds still arrives in many uploads, all within one beat.
TEST(WorkerFlood, AFullBatchGoesAtOnceNotAtTheNextBeat) {
    constexpr std::size_t bound = 256 << 10;
    constexpr std::size_t lines = 100'000;  // about 4 MB: some fifteen bounds
    const Timings timings = floodTimings(30, bound);
    ServeHarness h(timings);
    countOnly(h);
    const auto done = runJob(h, jobRecord(1, "yes 'a line of the flood, some forty bytes' | head -n " + std::to_string(lines)), 25);
    ASSERT_TRUE(done) << "the flood waited for its beats";
    EXPECT_EQ(h.book.lineCount(1), lines);
    std::vector<double> arrivals;
    for (const auto& upload : h.book.uploads(1)) {
        if (upload.lineCount > 0) arrivals.push_back(upload.at);
    }
    ASSERT_GE(arrivals.size(), 10u);
    EXPECT_LT(arrivals.back() - arrivals.front(), timings.heartbeat);
}

}  // namespace
}  // namespace qbr
