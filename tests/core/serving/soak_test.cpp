// Many short jobs through one serve loop: browser jobs over four lanes, and LLM jobs answered by
// the fake provider. Every job is completed exactly once, with its own output, and the engine's
// descriptors, threads and memory come back to where they started. The normal suite runs the full
// soak — 2000 browser jobs (a few seconds) and 500 LLM jobs (well under a second) — and the
// sanitizer trees fewer of both; QBR_SOAK_JOBS and QBR_SOAK_LLM_JOBS set the counts.

#include "serve_fixture.h"

#include "fake_provider.h"
#include "runtime/llm_run.h"
#include "runtime/worker.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace qbr {
namespace {

using testkit::dump;
using testkit::eventually;
using testkit::jobRecord;
using testkit::residentKiB;
using testkit::ServeHarness;
using testkit::FakeProvider;
using testkit::FakeReply;
using Endpoint = testkit::JobBook::Endpoint;

std::size_t entriesIn(const char* folder) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(folder)) {
        while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return count;
}

std::size_t openDescriptors() { return entriesIn("/proc/self/fd"); }
std::size_t threads() { return entriesIn("/proc/self/task"); }

// The count once it has stayed the same for a fifth of a second (at most ten seconds on).
std::size_t settled(std::size_t (*count)()) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t last = count();
    for (int same = 0; same < 40 && std::chrono::steady_clock::now() < deadline; ++same) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t now = count();
        if (now != last) same = -1;
        last = now;
    }
    return last;
}

// What every open descriptor is, one a line: the link's target, and for a TCP socket its local
// and remote ports, so that a failed count says whose descriptors stayed.
std::string describeDescriptors() {
    std::map<std::string, std::string> tcp;  // socket inode -> "local -> remote state"
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto port = [](const std::string& address) {
                return std::to_string(std::stoi(address.substr(address.find(':') + 1), nullptr, 16));
            };
            tcp["socket:[" + inode + "]"] = port(local) + " -> " + port(remote) + " state " + state;
        }
    }
    std::string text;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = "";
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0) target[n] = '\0';
            const auto found = tcp.find(target);
            text += std::string(entry->d_name) + ": " + target;
            text += (found != tcp.end() ? " tcp " + found->second : "") + "\n";
        }
        ::closedir(dir);
    }
    return text;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultJobs = 200;  // sanitizers slow every step down and keep freed memory
constexpr int kDefaultLLMJobs = 200;
constexpr bool kMeasureMemory = false;
#else
constexpr int kDefaultJobs = 2000;
constexpr int kDefaultLLMJobs = 500;
constexpr bool kMeasureMemory = true;
#endif

int countFromEnvironment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value ? std::atoi(value) : fallback;
}

// What the process holds once the warm-up has settled, and the check that it comes back there.
struct Start {
    std::size_t threadCount;
    std::size_t descriptorCount;
    std::string descriptorList;
    std::size_t memoryKiB;

    // Workers end their threads, close their pipes and their provider connections just after
    // they report.
    static Start settle() {
        Start start;
        start.threadCount = settled(threads);
        start.descriptorCount = settled(openDescriptors);
        start.descriptorList = describeDescriptors();
        start.memoryKiB = residentKiB();
        return start;
    }

    // Descriptors at most `slack` above the start, threads at the start, resident memory within
    // 16 MiB of it (allocators keep some of what was freed; growth with the number of jobs is what
    // must not be). The figures go into the test's XML report.
    void expectBack(std::size_t slack) const {
        EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorCount + slack; }, 10))
            << openDescriptors() << " descriptors, " << descriptorCount << " before\nbefore:\n"
            << descriptorList << "after:\n" << describeDescriptors();
        EXPECT_TRUE(eventually([&] { return threads() <= threadCount; }, 10))
            << threads() << " threads, " << threadCount << " before";
        const auto change = [](std::size_t before, std::size_t now) {
            return std::to_string(before) + " -> " + std::to_string(now);
        };
        ::testing::Test::RecordProperty("descriptors", change(descriptorCount, openDescriptors()));
        ::testing::Test::RecordProperty("threads", change(threadCount, threads()));
        ::testing::Test::RecordProperty("residentKiB", change(memoryKiB, residentKiB()));
        if (kMeasureMemory) {
            EXPECT_LT(residentKiB(), memoryKiB + 16 * 1024) << residentKiB() << " KiB, " << memoryKiB << " before";
        }
    }
};

// Serves jobs 1..total (record(id) makes each) as a warm-up of what is made once: the engine's
// pool of idle transfers to the server, the fake server's connection threads, caches. The pool
// keeps up to eight idle transfers, each with its wake-up socket pair and the connection it last
// used (the fake server, in this process, holds that connection's other end), and it grows with
// the most calls ever in flight at once; so the acknowledgements of the first `held` jobs are
// held until all of them are in flight together, and what follows is measured against a pool
// that is as full as it gets.
::testing::AssertionResult warmUp(ServeHarness& h, int total, int held,
                                  const std::function<nlohmann::json(std::int64_t)>& record) {
    const std::string gate = "warm-up";
    h.book.setScript([held, gate](std::int64_t id, Endpoint endpoint, std::size_t nth) -> std::optional<FakeReply> {
        if (id > held || endpoint != Endpoint::lines || nth > 0) return std::nullopt;
        FakeReply reply = FakeReply::json({{"ok", true}});
        reply.holdUntil = gate;
        return reply;
    });
    for (int id = 1; id <= total; ++id) h.server.queueJob(record(id));
    h.serve();
    const bool allHeld = eventually([&] {
        for (int id = 1; id <= held; ++id) {
            if (h.book.requestCount(id, Endpoint::lines) == 0) return false;
        }
        return true;
    }, 60);
    h.server.release(gate);
    if (!allHeld)
        return ::testing::AssertionFailure() << "the warm-up's acknowledgements never all arrived\n" << dump(*h.log);
    if (!eventually([&] { return h.driver->served() == total; }, 60))
        return ::testing::AssertionFailure() << "the warm-up did not end\n" << dump(*h.log);
    if (!eventually([&] { return h.observer->calls().back().what == "lanes"; }, 10))
        return ::testing::AssertionFailure() << "the lanes were never reported free";
    return ::testing::AssertionSuccess();
}

TEST(Soak, ShortBrowserJobsOverFourLanesEachCompleteOnce) {
    const int jobs = countFromEnvironment("QBR_SOAK_JOBS", kDefaultJobs);
    // Every job is a lane of its own ("job-<id>"), so the four slots are the four lanes: the fake
    // server hands out jobs in order and would otherwise offer one whose lane is busy.

    ServeHarness h;
    h.server.keepBodies(false);
    h.makeDriver(nlohmann::json::object(), 4);
    // As many calls at once as there are slots.
    ASSERT_TRUE(warmUp(h, 8, 4, [](std::int64_t id) { return jobRecord(id, "echo warm"); }));
    const Start start = Start::settle();

    for (int id = 100; id < 100 + jobs; ++id) {
        h.server.queueJob(jobRecord(id, "echo job-" + std::to_string(id)));
    }
    ASSERT_TRUE(eventually([&] { return h.driver->served() == 8 + jobs; }, 600))
        << h.driver->served() << " of " << 8 + jobs << " served\n";

    for (int id = 100; id < 100 + jobs; ++id) {
        const auto done = h.book.completions(id);
        ASSERT_EQ(done.size(), 1u) << "job " << id;
        EXPECT_EQ(done[0].exitCode, 0) << "job " << id;
        EXPECT_EQ(h.book.lines(id), std::vector<std::string>{"job-" + std::to_string(id)}) << "job " << id;
    }
    // The warm-up filled the pool to the most calls four workers make at once; the slack is one
    // transfer more (its socket pair, its connection and the fake server's end of it) for a poll
    // that overlaps them. A leak per job would show hundreds.
    start.expectBack(4);
    h.stop();
    EXPECT_TRUE(h.result());
}

// The prompt of LLM job <id>, and the provider's answer to it.
std::string promptOf(std::int64_t id) { return "job-" + std::to_string(id); }
std::string answerTo(const std::string& prompt) { return "answer to " + prompt; }

nlohmann::json llmJobRecord(std::int64_t id) {
    const nlohmann::json payload = {{"v", 1}, {"prompt", promptOf(id)}, {"model", "m"}, {"role", "soak"}};
    return jobRecord(id, payload.dump(), "", "llm");
}

TEST(Soak, ManyLLMJobsThroughTheFakeProviderEachCompleteOnce) {
    const int jobs = countFromEnvironment("QBR_SOAK_LLM_JOBS", kDefaultLLMJobs);
    // LLM jobs take no browser slot and each is a lane of its own ("job-<id>"), so they all run as
    // fast as the loop leases them. The provider answers each prompt with a text of its own.
    FakeProvider provider;
    provider.setCompletionResponder([](const testkit::RecordedRequest& request) {
        const auto body = nlohmann::json::parse(request.body, nullptr, false);
        const auto& prompt = body["messages"].back()["content"];
        return FakeProvider::Reply::answer(answerTo(prompt.get<std::string>()));
    });
    ServeHarness h;
    h.server.keepBodies(false);
    std::map<std::string, std::string> env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    h.driver = std::make_shared<Driver>(h.api, ExecutorCommand{h.executor.path(), {h.executor.path()}, env},
                                        testkit::jobLimit(4), LLMAccount{"sk-test-soak", provider.baseURL()}, 1.0,
                                        h.log, testkit::fastTimings());
    h.driver->setObserver(h.observer);

    // More calls at once than the pool keeps idle.
    constexpr int kWarmUp = 16;
    ASSERT_TRUE(warmUp(h, kWarmUp, kWarmUp, llmJobRecord));
    const Start start = Start::settle();

    const auto started = std::chrono::steady_clock::now();
    for (int id = 100; id < 100 + jobs; ++id) h.server.queueJob(llmJobRecord(id));
    ASSERT_TRUE(eventually([&] { return h.driver->served() == kWarmUp + jobs; }, 600))
        << h.driver->served() << " of " << kWarmUp + jobs << " served\n";
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    RecordProperty("seconds", std::to_string(took.count()));

    for (int id = 100; id < 100 + jobs; ++id) {
        const auto done = h.book.completions(id);
        ASSERT_EQ(done.size(), 1u) << "job " << id;
        EXPECT_EQ(done[0].exitCode, 0) << "job " << id;
        EXPECT_FALSE(done[0].error) << "job " << id;
        std::vector<std::string> expected = llmChunkLines(answerTo(promptOf(id)));
        expected.push_back(R"(__LLMEND__ {"ok": true, "model": "m"})");
        EXPECT_EQ(h.book.lines(id), expected) << "job " << id;
    }
    EXPECT_EQ(provider.requestCount(), static_cast<std::size_t>(kWarmUp + jobs));

    // Each job's provider connection is closed with its client, and the fake provider closes its
    // end as soon as it sees that. The pool of server transfers was full before and cannot grow:
    // it keeps eight idle, and the long-poll (back within a second, nothing being queued) holds
    // one more only while it is out, so no slack is needed once the loop is quiet again. The
    // fakes keep a record of every request and upload, some KiB a job, within the memory bound.
    start.expectBack(0);
    h.stop();
    EXPECT_TRUE(h.result());
}

}  // namespace
}  // namespace qbr
