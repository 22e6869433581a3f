// Many short browser jobs over four lanes through one serve loop: every job is completed exactly
// once, with its own output, and the engine's descriptors, threads and memory come back to where
// they started. The normal suite serves a few hundred jobs; QBR_SOAK_JOBS asks for more (2000 is
// the full soak).

#include "serve_fixture.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace qbr {
namespace {

using testing::dump;
using testing::eventually;
using testing::jobRecord;
using testing::ServeHarness;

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

std::size_t residentKiB() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultJobs = 60;  // sanitizers slow every step down and keep freed memory
constexpr bool kMeasureMemory = false;
#else
constexpr int kDefaultJobs = 300;
constexpr bool kMeasureMemory = true;
#endif

TEST(Soak, ShortBrowserJobsOverFourLanesEachCompleteOnce) {
    const int jobs = std::getenv("QBR_SOAK_JOBS") ? std::atoi(std::getenv("QBR_SOAK_JOBS")) : kDefaultJobs;
    // Every job is a lane of its own ("job-<id>"), so the four slots are the four lanes: the fake
    // server hands out jobs in order and would otherwise offer one whose lane is busy.

    // A first round warms up what is made once (the HTTP pool, the server's threads, caches), so
    // that what follows is measured against a settled start.
    ServeHarness h;
    h.server.keepBodies(false);
    h.makeDriver(nlohmann::json::object(), 4);
    for (int id = 1; id <= 8; ++id) h.server.queueJob(jobRecord(id, "echo warm"));
    h.serve();
    ASSERT_TRUE(eventually([&] { return h.driver->served() == 8; }, 60)) << dump(*h.log);
    ASSERT_TRUE(eventually([&] { return h.observer->calls().back().what == "lanes"; }, 10));
    const std::size_t descriptorsBefore = openDescriptors();
    const std::size_t threadsBefore = threads();
    const std::size_t memoryBefore = residentKiB();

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
    // Workers end their threads and close their pipes just after they report. The HTTP pool may
    // keep a connection or two more than after the warm-up; a leak per job would show hundreds.
    constexpr std::size_t kPoolSlack = 4;
    EXPECT_TRUE(eventually([&] { return openDescriptors() <= descriptorsBefore + kPoolSlack; }, 10))
        << openDescriptors() << " descriptors, " << descriptorsBefore << " before";
    EXPECT_TRUE(eventually([&] { return threads() <= threadsBefore; }, 10))
        << threads() << " threads, " << threadsBefore << " before";
    if (kMeasureMemory) {
        // Allocators keep some of what was freed; growth with the number of jobs is what must not be.
        EXPECT_LT(residentKiB(), memoryBefore + 16 * 1024) << residentKiB() << " KiB, " << memoryBefore << " before";
    }
    h.stop();
    EXPECT_TRUE(h.result());
}

}  // namespace
}  // namespace qbr
