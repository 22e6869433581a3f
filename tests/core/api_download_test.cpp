/*
 * Runs Api::download against a local HTTP server and a scratch folder, both made fresh for each
 * test, and checks the digest it returns, the file it leaves and the errors it throws. The
 * handlers append each request to a list under a lock, and tests read a copy of that list.
 * Failures arrive as PyError, which a fixture helper catches and hands back for comparison. The
 * last test drives FileStager with a callback around the same call, so it covers folder,
 * placeholder and cleanup together.
 */
#include "protocol/api.h"
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"

#include "base/errors.h"
#include "base/event.h"
#include "memory_log.h"
#include "recording_server.h"
#include "protocol/job.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace qbr {
namespace {

namespace fs = std::filesystem;

// Hashes in one OpenSSL call and spells each byte as two lower-case digits, so the byte 0x0a gives
// "0a" and a digest has 64 characters. The tests compare download's result with it, so that result
// must be lower case too.
std::string sha256(const std::string& bytes) {
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), raw, &length, EVP_sha256(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(two, sizeof two, "%02x", raw[i]);
        hex += two;
    }
    return hex;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file server that records what it was asked: "/hello", "/big", "/old" (302 to "/hello"),
// "/files/7", "/empty"; everything else is 404.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() {
        big_ = std::string(5 << 20, '\0');
        // The bytes run 0, 31, 62 up to 248 and then 28 (9 * 31 = 279, less 251). The pattern
        // repeats every 251 bytes, which divides no power of two, so swapped buffers of a usual
        // size would change the content.
        for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>(i * 31 % 251);
        // Handlers may run at the same time on several server threads, hence the lock. Each
        // handler calls this first, so a request is in the list before its reply is sent.
        const auto record = [this] {
            std::lock_guard<std::mutex> guard(lock_);
            received_.push_back(testkit::RecordingServer::currentRequest());
        };
        server_.Get("/hello", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.set_content("hello", "text/plain");
        });
        server_.Get("/files/7", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.set_content("seven", "application/pdf");
        });
        server_.Get("/big", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.set_content(big_, "application/octet-stream");
        });
        server_.Get("/empty", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.status = 200;
        });
        server_.Get("/old", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.set_redirect("/hello", 302);
        });
        server_.Get("/held", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            // Holds the reply in steps of 10 ms until the client hangs up or the fixture is torn
            // down. Without the first check a cancelled request would keep its server thread until
            // the destructor.
            while (!testkit::RecordingServer::clientGone() && !released_.wait(0.01)) {
            }
            res.set_content("late", "text/plain");
        });
        // Must stay last: httplib tries handlers in the order they were added, and this pattern
        // matches every path.
        server_.Get(".*", [this, record](const httplib::Request&, httplib::Response& res) {
            record();
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        server_.start();
        char templ[] = "/tmp/qbr-download-XXXXXX";
        dir_ = ::mkdtemp(templ);
    }
    ~DownloadTest() override {
        // Set before stop(), so that a handler still in its waiting loop can return instead of
        // holding up the shutdown.
        released_.set();
        server_.stop();
        fs::remove_all(dir_);
    }

    Api api() { return Api(server_.origin(), "secret-token", std::nullopt, std::string("qbr-test"), std::nullopt); }
    std::vector<testkit::RecordedRequest> received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }
    // Gives back the PyError of a download that should fail. If it succeeds, the test is marked
    // failed and an empty error returned, so the caller's comparisons still run.
    PyError failureOf(const std::string& url, const std::string& dest) {
        try {
            api().download(url, AT_FDCWD, dest, 10.0);
        } catch (const PyError& e) {
            return e;
        }
        ADD_FAILURE() << url << " should fail";
        return PyError("", "");
    }

    testkit::RecordingServer server_;
    std::string big_;
    std::string dir_;
    Event released_;
    std::mutex lock_;
    std::vector<testkit::RecordedRequest> received_;  // guarded by lock_
};

TEST_F(DownloadTest, FetchesIntoAPrivateFileAndReturnsTheDigest) {
    const std::string dest = dir_ + "/hello.txt";
    EXPECT_EQ(api().download(server_.origin() + "/hello", AT_FDCWD, dest, 10.0), sha256("hello"));
    EXPECT_EQ(readFile(dest), "hello");
    struct stat info {};
    ASSERT_EQ(::stat(dest.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(DownloadTest, RelativeURLGoesToTheServerWithoutAnyApiHeader) {
    EXPECT_EQ(api().download("/files/7", AT_FDCWD, dir_ + "/cv.pdf", 10.0), sha256("seven"));
    const auto requests = received();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/files/7");
    for (const auto& name : requests[0].headerNames()) {
        EXPECT_NE(name, "Authorization");
        EXPECT_FALSE(name.starts_with("X-QBR-Driver")) << name;
    }
}

TEST_F(DownloadTest, RedirectIsFollowed) {
    EXPECT_EQ(api().download("/old", AT_FDCWD, dir_ + "/f", 10.0), sha256("hello"));
    EXPECT_EQ(readFile(dir_ + "/f"), "hello");
    const auto requests = received();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/hello");
    EXPECT_FALSE(requests[1].header("Authorization"));
}

TEST_F(DownloadTest, LargeBodyIsStreamedWhole) {
    EXPECT_EQ(api().download("/big", AT_FDCWD, dir_ + "/big", 10.0), sha256(big_));
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 5 MiB strings on a mismatch.
    EXPECT_TRUE(readFile(dir_ + "/big") == big_);
}

TEST_F(DownloadTest, EmptyBodyGivesAnEmptyFile) {
    EXPECT_EQ(api().download("/empty", AT_FDCWD, dir_ + "/e", 10.0), sha256(""));
    EXPECT_TRUE(fs::exists(dir_ + "/e"));
    EXPECT_EQ(fs::file_size(dir_ + "/e"), 0u);
}

TEST_F(DownloadTest, FailuresReadAsPythonsErrors) {
    const std::string closedPort = "http://127.0.0.1:1/x";
    // One failure from each stage: the server's status, the URL itself, which has no host, and
    // opening the target in a folder that does not exist.
    struct Case { std::string url; std::string dest; const char* name; std::string message; } cases[] = {
        {"/missing", dir_ + "/m", "HTTPError", "HTTP 404"},
        {"http://", dir_ + "/u", "ValueError", "bad file URL"},
        {"/hello", dir_ + "/no/such/folder/f", "OSError", "cannot write " + dir_ + "/no/such/folder/f"},
    };
    for (const auto& c : cases) {
        const PyError e = failureOf(c.url, c.dest);
        EXPECT_EQ(e.pyName(), c.name) << c.url;
        EXPECT_EQ(e.message(), c.message) << c.url;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/m"));  // an error body is never written
    const PyError refused = failureOf(closedPort, dir_ + "/r");
    EXPECT_EQ(refused.pyName(), "URLError");
    EXPECT_FALSE(refused.message().empty());
}

TEST_F(DownloadTest, CancellingTheClientEndsADownloadInFlight) {
    Api client = api();
    // Waits until the handler has recorded the request, so the cancel meets a transfer in flight
    // rather than one not yet begun.
    std::thread canceller([&] {
        while (received().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.cancelAll();
    });
    const auto start = std::chrono::steady_clock::now();
    try {
        client.download("/held", AT_FDCWD, dir_ + "/h", 60.0);
        ADD_FAILURE() << "a cancelled download must fail";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "URLError");
    }
    canceller.join();
    // Half the 60 s timeout, so a download that merely timed out could not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Another job may plant a name in a job folder before the download gets to it: a link to a file
// elsewhere, or a file of its own. The download never writes through the one nor into the other.
TEST_F(DownloadTest, ANameThatAlreadyExistsIsNeverWrittenThrough) {
    const std::string outside = dir_ + "/outside";
    std::ofstream(outside) << "mine";
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // The dangling link is the subtle case: creating a file through it would make dir_/new, which
    // is checked for below.
    struct Case {
        const char* what;
        std::string dest;
        std::function<void(const std::string&)> plant;
    } cases[] = {
        {"a link to a file elsewhere", dir_ + "/link", [&](const std::string& d) { fs::create_symlink(outside, d); }},
        {"a link to nowhere", dir_ + "/dangling", [&](const std::string& d) { fs::create_symlink(dir_ + "/new", d); }},
        {"a file of its own", dir_ + "/planted", [](const std::string& d) { std::ofstream(d) << "planted"; }},
    };
    for (const auto& c : cases) {
        c.plant(c.dest);
        const PyError e = failureOf("/hello", c.dest);
        EXPECT_EQ(e.pyName(), "OSError") << c.what;
        EXPECT_EQ(e.message(), "cannot write " + c.dest) << c.what;
    }
    EXPECT_EQ(readFile(outside), "mine");
    struct stat info {};
    ASSERT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir_ + "/new"));
    EXPECT_EQ(readFile(dir_ + "/planted"), "planted");

    // A fresh name is made private whatever the process's umask.
    const mode_t saved = ::umask(0);
    // With the umask at 0 nothing is masked out, so the 0600 seen below has to come from the
    // download itself.
    EXPECT_EQ(api().download("/hello", AT_FDCWD, dir_ + "/fresh", 10.0), sha256("hello"));
    ::umask(saved);
    ASSERT_EQ(::stat((dir_ + "/fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// The worker's whole road: staging through Api::download, with HOME pointed at a private folder.
TEST_F(DownloadTest, StagingThroughTheServerChecksEveryFile) {
    // The value is copied at once, because the setenv below may invalidate the pointer getenv
    // returned. Afterwards the pointer only tells whether HOME was set.
    const char* savedHome = std::getenv("HOME");
    const std::string saved = savedHome ? savedHome : "";
    ::setenv("HOME", dir_.c_str(), 1);
    Job job;
    job.id = 7;
    JobFile cv;
    cv.name = "cv.pdf";
    cv.url = "/old";
    cv.sha256 = sha256("hello");
    JobFile upper = cv;
    upper.name = "copy.pdf";
    for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    job.files = {cv};

    testkit::MemoryLog log;
    Api client = api();
    const auto download = [&](const std::string& url, int dirFD, const std::string& name) {
        return client.download(url, dirFD, name, 120.0);
    };
    // Filled by the callback that stage() calls with the folder, which leaves the path known here
    // even when stage() throws.
    std::optional<std::string> dir;
    const std::string out =
        FileStager::stage(job, "[\"__QBR_FILE_cv__\"]", download, log, [&](JobFolder f) { dir = f.path(); });
    ASSERT_TRUE(dir);
    // The placeholder "__QBR_FILE_cv__" names the file without its extension and is replaced by
    // the full path, with the quotes around it untouched.
    EXPECT_EQ(out, "[\"" + *dir + "/cv.pdf\"]");
    EXPECT_EQ(readFile(*dir + "/cv.pdf"), "hello");
    FileStager::cleanup(dir);
    EXPECT_FALSE(fs::exists(*dir));

    job.files = {cv, upper};
    dir.reset();
    EXPECT_THROW(FileStager::stage(job, "{}", download, log, [&](JobFolder f) { dir = f.path(); }), PyError);
    ASSERT_TRUE(dir);
    FileStager::cleanup(dir);
    EXPECT_FALSE(fs::exists(*dir));
    // An unset HOME is removed again rather than set to an empty string, which later tests would
    // see as a value.
    if (savedHome) {
        ::setenv("HOME", saved.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
}

}  // namespace
}  // namespace qbr
