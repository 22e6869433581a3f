// The engine at the edges of what the machine gives it: a job whose thread cannot be started, the
// descriptor limit, and kills that end as soon as the executor dies.

#include "serving/serve_fixture.h"

#include "base/descriptor_limit.h"
#include "runtime/worker.h"

#include <sys/resource.h>

#include <atomic>

namespace qbr {
namespace {

using testkit::dump;
using testkit::jobRecord;
using testkit::logHas;
using testkit::runJob;
using testkit::ServeHarness;
using testkit::FakeReply;
using Endpoint = testkit::JobBook::Endpoint;

// The system refuses the first job's thread (as the engine's thread helper reports it): that job is
// completed with an error, and the serve loop goes on to run the next one.
TEST(EngineLimits, AJobWithoutAThreadFailsAloneAndServingGoesOn) {
    ServeHarness h;
    h.makeDriver(nlohmann::json::object(), 1);
    std::atomic<int> asked{0};
    h.driver->setThreadStarter([&asked](std::function<void()> body) {
        if (asked++ == 0) throw PyError("RuntimeError", "can't start new thread");
        return std::thread(std::move(body));
    });
    h.server.queueJob(jobRecord(1, "echo never"));
    h.server.queueJob(jobRecord(2, "echo ran"));
    h.serve(2);
    ASSERT_EQ(h.result(30), 0) << dump(*h.log);

    const auto first = h.book.completions(1);
    ASSERT_EQ(first.size(), 1u) << dump(*h.log);
    EXPECT_EQ(first[0].exitCode, 127);
    EXPECT_EQ(first[0].error, "driver error: RuntimeError");
    EXPECT_TRUE(logHas(*h.log, "error", "job 1: RuntimeError: can't start new thread")) << dump(*h.log);
    EXPECT_TRUE(h.book.lines(1).empty());
    const auto second = h.book.completions(2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].exitCode, 0);
    EXPECT_EQ(h.book.lines(2), (std::vector<std::string>{"ran"}));
    EXPECT_EQ(h.driver->served(), 2);
}

TEST(EngineLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const DescriptorLimit limit = raiseDescriptorLimit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
    EXPECT_EQ(limit.soft, after.rlim_cur);
    EXPECT_EQ(limit.hard, after.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &before);
}

}  // namespace
}  // namespace qbr
