/*
 * Tests the staging of a job's files: each is downloaded into a fresh private folder under
 * ~/.cache/qbr, checked against its digest, made private, and its placeholder in the payload
 * replaced by the resulting path. The folder is handed to a callback before the first download, so
 * the caller can clean up even when staging fails halfway. Downloads get a directory descriptor
 * and a name instead of a path, which is what keeps files in the right folder when links are
 * planted or the folder is swapped. The fixture redirects HOME, records the folders and downloads,
 * and removes everything afterwards.
 */
#include "runtime/file_stager.h"
#include "runtime/job_folder.h"

#include "base/errors.h"
#include "memory_log.h"
#include "protocol/job.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>

namespace qbr {
namespace {

namespace fs = std::filesystem;
using testkit::MemoryLog;

const std::string digestOfHello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";  // "hello"

// What a download does: makes name anew inside the folder dirFD holds and writes text into it.
void writeAt(int dirFD, const std::string& name, const std::string& text) {
    // O_EXCL makes the call fail if the name exists in any form, a link included, so two files
    // given the same name would show up as an error here. The 0644 is wider than the 0600 the
    // tests expect later, which proves that the staging tightens the mode itself.
    const int fd = ::openat(dirFD, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // A failed ASSERT leaves just this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

mode_t modeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    return info.st_mode & 07777;
}

// A missing file reads as an empty string, so comparing with expected text also catches absence.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// No url stands for a job entry that lacks the field, which is an error; an empty sha256 means
// that no check is wanted.
JobFile file(std::string name, std::optional<std::string> url, std::string sha256 = "") {
    JobFile f;
    f.name = std::move(name);
    f.url = std::move(url);
    f.sha256 = std::move(sha256);
    return f;
}

Job jobWith(std::vector<JobFile> files) {
    Job job;
    // The id shows up again in the expected log line.
    job.id = 42;
    job.files = std::move(files);
    return job;
}

// Points HOME at a private folder, so ~/.cache/qbr belongs to the test alone.
class FileStagerTest : public ::testing::Test {
protected:
    void SetUp() override { useHome("qbr-home"); }
    void TearDown() override {
        // HOME belongs to the whole process, so it is put back, or unset if it was not set before,
        // for the tests that follow.
        if (saved_) {
            ::setenv("HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
        if (!base_.empty()) fs::remove_all(base_);
    }
    // A test may call this a second time to change the home name. The original HOME and the base
    // folder are taken just on the first call; otherwise the test's own home would be saved as the
    // original.
    void useHome(const std::string& name) {
        if (base_.empty()) {
            if (const char* home = std::getenv("HOME")) saved_ = home;
            // mkdtemp writes the chosen name over the X characters, so this has to be a writable
            // array and not a literal.
            char templ[] = "/tmp/qbr-stager-XXXXXX";
            base_ = ::mkdtemp(templ);
        }
        home_ = base_ + "/" + name;
        fs::create_directories(home_);
        ::setenv("HOME", home_.c_str(), 1);
    }
    std::string root() const { return home_ + "/.cache/qbr"; }

    // Stages with a download that writes "hello" and reports the given digest.
    std::string stage(const Job& job, const std::string& payload, const std::string& digest = digestOfHello) {
        // The download lambda reads dirs.back(), which is valid because the folder callback runs
        // before the first download. That callback keeps the path and lets its JobFolder go, and
        // the files stay on disk: destroying the handle does not remove the folder.
        return FileStager::stage(
            job, payload,
            [&](const std::string& url, int dirFD, const std::string& name) {
                fetched.emplace_back(url, dirs.back() + "/" + name);
                writeAt(dirFD, name, "hello");
                return digest;
            },
            log, [&](JobFolder folder) { dirs.push_back(folder.path()); });
    }

    MemoryLog log;
    // Pairs each URL with the full path it was to be written to, in download order.
    std::vector<std::pair<std::string, std::string>> fetched;
    // Stays empty when staging made no folder or failed before making one.
    std::vector<std::string> dirs;
    std::string base_, home_;
    std::optional<std::string> saved_;
};

TEST(FileStagerNames, SafeNamesStemsAndPlaceholders) {
    // The stem is cut at the last dot of the original name, so "report.tar.gz" gives "report.tar".
    // A leading dot starts no extension (".profile" stays whole), nor does a dot in an earlier
    // path part ("dir/sub.d/name"). The safe name is made separately: characters outside letters,
    // digits, dot, dash and underscore become "_".
    struct Case { const char* name; const char* safe; const char* stem; } cases[] = {
        {"cv.pdf", "cv.pdf", "cv"},
        {"my cv (final).pdf", "my_cv__final_.pdf", "my cv (final)"},
        {"report.tar.gz", "report.tar.gz", "report.tar"},
        {"README", "README", "README"},
        {".profile", ".profile", ".profile"},
        {"x.", "x.", "x"},
        {"a-b_c.9", "a-b_c.9", "a-b_c"},
        {"caf\u00e9 \u65e5\u672c.txt", "caf____.txt", "caf\u00e9 \u65e5\u672c"},  // one "_" per character
        {"dir/sub.d/name", "dir_sub.d_name", "dir/sub.d/name"},
        {"../up.pdf", ".._up.pdf", "../up"},
        // Names that would leave the job folder, or be the folder itself, keep inside it.
        {".", "_", "."},
        {"..", "__", ".."},
        {"...", "___", "..."},
        {"", "_", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileStager::safeName(c.name), c.safe) << c.name;
        EXPECT_EQ(FileStager::stem(c.name), c.stem) << c.name;
        // The placeholder uses the stem as written, with spaces and slashes, and not the safe
        // name.
        EXPECT_EQ(FileStager::placeholder(c.name), std::string("__QBR_FILE_") + c.stem + "__") << c.name;
    }
}

TEST_F(FileStagerTest, JobWithoutFilesKeepsThePayloadAndMakesNoFolder) {
    // The escape and the final newline would change if the payload were parsed and written out
    // again, so equality shows it is passed through untouched, leftover placeholder included.
    const std::string payload = "{\"script\": \"__QBR_FILE_cv__ \\u00e9\"}\n";
    EXPECT_EQ(stage(jobWith({}), payload), payload);
    EXPECT_TRUE(dirs.empty());
    EXPECT_FALSE(fs::exists(root()));
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(FileStagerTest, StagesEveryFilePrivatelyAndRewritesEveryPlaceholder) {
    const Job job = jobWith({file("my cv (final).pdf", "/files/7", digestOfHello), file("notes.txt", "http://h/n")});
    // The last value holds a placeholder in another case and one for a file the job doesn't have;
    // both must come out unchanged.
    const std::string payload =
        "{\"a\": \"__QBR_FILE_my cv (final)__\", \"b\": [\"__QBR_FILE_notes__\", \"__QBR_FILE_notes__\", "
        "\"__QBR_FILE_notes__\"], \"c\": \"__QBR_FILE_NOTES__ __QBR_FILE_other__\"}";
    const std::string out = stage(job, payload);

    ASSERT_EQ(dirs.size(), 1u);
    const std::string dir = dirs[0];
    EXPECT_EQ(fs::path(dir).parent_path(), fs::path(root()));
    EXPECT_TRUE(fs::path(dir).filename().string().starts_with("qbr-"));
    // "qbr-" is 4 characters, followed by 6 that make the folder name unique.
    EXPECT_EQ(fs::path(dir).filename().string().size(), 10u);
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(dir), 0700u);

    const std::string cv = dir + "/my_cv__final_.pdf", notes = dir + "/notes.txt";
    EXPECT_EQ(fetched, (std::vector<std::pair<std::string, std::string>>{{"/files/7", cv}, {"http://h/n", notes}}));
    // The download created both files with a wider mode, so 0600 is the staging's work.
    EXPECT_EQ(modeOf(cv), 0600u);
    EXPECT_EQ(modeOf(notes), 0600u);
    EXPECT_EQ(out, "{\"a\": \"" + cv + "\", \"b\": [\"" + notes + "\", \"" + notes + "\", \"" + notes +
                       "\"], \"c\": \"__QBR_FILE_NOTES__ __QBR_FILE_other__\"}");
    EXPECT_EQ(log.entries(), (std::vector<MemoryLog::Entry>{{"info", "job 42: 2 file(s) staged"}}));

    // Cleanup takes the job's own folder and leaves the root, which other jobs share.
    FileStager::cleanup(dir);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_TRUE(fs::exists(root()));
}

TEST_F(FileStagerTest, PathWithQuoteOrBackslashStaysValidInsideTheJson) {
    // A quote and a backslash in HOME end up in every staged path. Pasted in raw, the quote would
    // close the JSON string early.
    useHome("odd \"home\\ 'x'");
    const std::string out = stage(jobWith({file("cv.pdf", "/f")}), "{\"path\": \"__QBR_FILE_cv__\"}");
    const auto parsed = nlohmann::json::parse(out);
    const std::string path = parsed.at("path");
    EXPECT_EQ(path, dirs.at(0) + "/cv.pdf");
    EXPECT_EQ(readFile(path), "hello");
    // Looks at the raw text: quote and backslash are escaped there, while the apostrophe needs no
    // escape in JSON.
    EXPECT_NE(out.find("odd \\\"home\\\\ 'x'"), std::string::npos) << out;
}

TEST_F(FileStagerTest, NamesOfDotsStayInsideTheJobFolder) {
    // Used as they are, ".." would name the staging root and "." the job folder. They become "__"
    // and "_", one underscore per dot.
    stage(jobWith({file("..", "/a"), file(".", "/b")}), "{}");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(fetched[0].second, dirs[0] + "/__");
    EXPECT_EQ(fetched[1].second, dirs[0] + "/_");
    EXPECT_EQ(readFile(dirs[0] + "/__"), "hello");
    // The root must hold folders alone; a plain file here would have escaped its job folder.
    for (const auto& entry : fs::directory_iterator(root())) EXPECT_TRUE(entry.is_directory()) << entry.path();
}

TEST_F(FileStagerTest, ChecksumIsComparedAsExactText) {
    std::string upper = digestOfHello;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    try {
        // The download reports the same digest in lower case, so nothing but the letter case
        // differs.
        stage(jobWith({file("cv.pdf", "/f", upper)}), "{}");
        FAIL() << "an upper-case digest must not pass";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "ValueError");
        EXPECT_EQ(e.message(), "staged file 'cv.pdf' failed its checksum");
    }
    // The half-staged folder was reported first and is still there for the caller's cleanup.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_TRUE(fs::exists(dirs[0] + "/cv.pdf"));
    FileStager::cleanup(dirs[0]);
    EXPECT_FALSE(fs::exists(dirs[0]));
    // The "staged" line is written on success alone.
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(FileStagerTest, EmptyChecksumIsNotChecked) {
    // The download reports "anything" as digest and still passes. The payload here isn't JSON, as
    // the replacement works on plain text.
    const std::string out = stage(jobWith({file("a.bin", "/f", "")}), "__QBR_FILE_a__", "anything");
    EXPECT_EQ(out, dirs.at(0) + "/a.bin");
}

// The url is looked up when a file's turn comes, not for all files in advance, so the first file
// is already on disk when the second one fails.
TEST_F(FileStagerTest, FileWithoutUrlFailsWithKeyErrorAfterEarlierFilesAreStaged) {
    try {
        stage(jobWith({file("first.txt", "/1"), file("second.txt", std::nullopt)}), "{}");
        FAIL() << "a file without url must fail";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "KeyError");
        // The quotes belong to the message: Python shows a KeyError as the repr of its key.
        EXPECT_EQ(e.message(), "'url'");
    }
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(fs::exists(dirs[0] + "/first.txt"));
}

TEST_F(FileStagerTest, DownloadFailureEndsTheStaging) {
    const auto failing = [](const std::string&, int, const std::string&) -> std::string {
        throw PyError("HTTPError", "HTTP 404");
    };
    // The download's own exception comes out of stage, and the folder has been reported by then,
    // so the caller can still remove it.
    EXPECT_THROW(FileStager::stage(jobWith({file("a", "/a")}), "{}", failing, log,
                                   [&](JobFolder folder) { dirs.push_back(folder.path()); }),
                 PyError);
    EXPECT_EQ(dirs.size(), 1u);
}

TEST_F(FileStagerTest, RootThatCannotBeMadeFails) {
    // With a plain file at ~/.cache no folder can be made below it. The failure comes before the
    // callback, so there is nothing to clean up.
    std::ofstream(home_ + "/.cache") << "a file where the folder should be";
    EXPECT_ANY_THROW(stage(jobWith({file("a", "/a")}), "{}"));
    EXPECT_TRUE(dirs.empty());
}

TEST_F(FileStagerTest, ExistingRootIsMadePrivate) {
    // The root is there already with mode 0755, and staging tightens it instead of accepting it.
    fs::create_directories(root());
    ::chmod(root().c_str(), 0755);
    stage(jobWith({file("a", "/a")}), "{}");
    EXPECT_EQ(modeOf(root()), 0700u);
}

// For "x-2.pdf", "x.pdf", "x.pdf" the third name tries "x-2.pdf", finds it taken and becomes
// "x-3.pdf". The number goes before the last extension, or at the end when there is none, and
// names differing in case count as different.
TEST(FileStagerNames, ATakenNameGetsTheFirstFreeNumberBeforeItsExtension) {
    struct Case {
        std::vector<std::string> safe;
        std::vector<std::string> unique;
    } cases[] = {
        {{"cv.pdf", "cv.pdf", "cv.pdf"}, {"cv.pdf", "cv-2.pdf", "cv-3.pdf"}},
        {{"x-2.pdf", "x.pdf", "x.pdf"}, {"x-2.pdf", "x.pdf", "x-3.pdf"}},
        {{"report.tar.gz", "report.tar.gz"}, {"report.tar.gz", "report.tar-2.gz"}},
        {{"README", "README"}, {"README", "README-2"}},
        {{".profile", ".profile"}, {".profile", ".profile-2"}},
        {{"_", "_"}, {"_", "_-2"}},
        {{"A.pdf", "a.pdf"}, {"A.pdf", "a.pdf"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> taken;
        std::vector<std::string> got;
        // Nothing is inserted into the set here: uniqueName records each name it hands out, and
        // the next call relies on that.
        for (const auto& name : c.safe) got.push_back(FileStager::uniqueName(name, taken));
        EXPECT_EQ(got, c.unique) << c.safe[0];
    }
}

// Names that differ only in what the safe name replaces would land on one path, the later
// download replacing a file that had passed its check. Each gets a path of its own, and each
// placeholder names its own file, also where one placeholder holds another.
TEST_F(FileStagerTest, FilesWhoseSafeNamesCollideEachKeepTheirOwnFile) {
    // The first three names all become "my_cv.pdf", and the empty name becomes "_" like the one
    // after it. The two README files even share a placeholder.
    const Job job = jobWith({file("my cv.pdf", "/1"), file("my_cv.pdf", "/2"), file("my?cv.pdf", "/3"),
                             file("", "/4"), file("_", "/5"), file("README", "/6"), file("README", "/7")});
    // The placeholder of the empty name, "__QBR_FILE___", is a prefix of the one for "_", which
    // has one more underscore. Matching the shorter first would give both entries the path of "/4"
    // and leave a stray underscore.
    const std::string payload = "[\"__QBR_FILE_my cv__\", \"__QBR_FILE_my_cv__\", \"__QBR_FILE_my?cv__\", "
                                "\"__QBR_FILE___\", \"__QBR_FILE____\", \"__QBR_FILE_README__\"]";
    const std::string out = FileStager::stage(
        job, payload,
        [](const std::string& url, int dirFD, const std::string& name) {
            writeAt(dirFD, name, url);  // each file holds the URL it came from
            return std::string();
        },
        log, [&](JobFolder folder) { dirs.push_back(folder.path()); });
    ASSERT_EQ(dirs.size(), 1u);
    const auto parsed = nlohmann::json::parse(out);
    const std::vector<std::string> paths = parsed;
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"my_cv.pdf", "/1"}, {"my_cv-2.pdf", "/2"}, {"my_cv-3.pdf", "/3"},
        {"_", "/4"},         {"_-2", "/5"},         {"README", "/6"},
    };
    ASSERT_EQ(paths.size(), expected.size()) << out;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(paths[i], dirs[0] + "/" + expected[i].first) << out;
        EXPECT_EQ(readFile(paths[i]), expected[i].second) << paths[i];
    }
    // For the shared placeholder the first README wins. The second is still stored, under a name
    // that nothing in the payload refers to.
    EXPECT_EQ(readFile(dirs[0] + "/README-2"), "/7");
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dirs[0])) ++count;
    // Seven files for seven entries: none was overwritten and nothing extra was left behind.
    EXPECT_EQ(count, job.files.size());
}

// A path that holds some other file's placeholder is left as it is: every placeholder is
// replaced once, in the payload as the server sent it.
TEST_F(FileStagerTest, APathHoldingAPlaceholderIsNotRewrittenAgain) {
    // The first file's stem is "__QBR_FILE_b__", so its placeholder wraps that of the second file,
    // and its staged path contains it as well. A replacement pass per file would rewrite the "b"
    // part inside the path just inserted.
    const Job job = jobWith({file("__QBR_FILE_b__.txt", "/1"), file("b.txt", "/2")});
    const std::string out = stage(job, "__QBR_FILE___QBR_FILE_b____ __QBR_FILE_b__");
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(out, dirs[0] + "/__QBR_FILE_b__.txt " + dirs[0] + "/b.txt");
}

// Another job may plant links where this one stages: the staging never changes what a link
// points at, and fails instead.
TEST_F(FileStagerTest, LinksPlantedInTheStagingAreNeverFollowed) {
    const std::string outside = home_ + "/outside";
    std::ofstream(outside) << "mine";
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    // A download that, as a planting job would, leaves a link where the file should be.
    const auto planting = [&](const std::string&, int dirFD, const std::string& name) {
        // The link is made through the folder's descriptor, so it sits exactly where the staging
        // expects its file.
        EXPECT_EQ(::symlinkat(outside.c_str(), dirFD, name.c_str()), 0);
        return std::string();
    };
    try {
        FileStager::stage(jobWith({file("cv.pdf", "/1")}), "{}", planting, log,
                          [&](JobFolder folder) { dirs.push_back(folder.path()); });
        FAIL() << "a link in place of a staged file must fail the staging";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "OSError");
        // Error 40 is Linux's ELOOP, the result of opening a link with O_NOFOLLOW.
        EXPECT_EQ(e.message(), "[Errno 40] Too many levels of symbolic links: '" + dirs.at(0) + "/cv.pdf'");
    }
    // The mode would be 0600 had the tightening gone through the link.
    EXPECT_EQ(modeOf(outside), 0644u);
}

// The user's own link for the staging root (~/.cache/qbr on another disk) is followed: the files
// land in the folder it leads to, made private. Only links below the root are refused.
TEST_F(FileStagerTest, AStagingRootThatIsALinkIsFollowed) {
    const std::string elsewhere = home_ + "/elsewhere";
    fs::create_directories(elsewhere);
    // Starts wider than 0700, so the last check shows that the mode change reached the link's
    // target.
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directories(home_ + "/.cache");
    fs::create_symlink(elsewhere, root());
    const std::string out = stage(jobWith({file("a.txt", "/a")}), "__QBR_FILE_a__");
    ASSERT_EQ(dirs.size(), 1u);
    // The payload gets the path through the link, not the resolved one.
    EXPECT_EQ(out, dirs[0] + "/a.txt");
    // Reads the same file by way of the real folder, which proves where it landed.
    EXPECT_EQ(readFile(elsewhere + "/" + fs::path(dirs[0]).filename().string() + "/a.txt"), "hello");
    EXPECT_EQ(modeOf(elsewhere), 0700u);
}

// Folders the staging makes are private whatever the umask; folders that were there keep their mode.
TEST_F(FileStagerTest, MissingFoldersAreMadePrivateUnderAnyUmask) {
    // An unusual mode, so that any change to the existing home folder would be noticed.
    ASSERT_EQ(::chmod(home_.c_str(), 0751), 0);
    // The umask is process-wide. At 0 it removes no bits, so a folder made with a default mode
    // would be open to everyone; the old value returns before the checks run.
    const mode_t saved = ::umask(0);
    stage(jobWith({file("a", "/a")}), "{}");
    ::umask(saved);
    EXPECT_EQ(modeOf(home_ + "/.cache"), 0700u);
    EXPECT_EQ(modeOf(root()), 0700u);
    EXPECT_EQ(modeOf(home_), 0751u);
}

// A job may also move the job folder away and put a link to a folder of its choosing in its
// place: the files still go into the folder the engine made and holds, and its removal still
// empties that folder and takes nothing from where the link points.
TEST_F(FileStagerTest, AJobFolderSwappedForALinkStillGetsTheFiles) {
    const std::string outside = home_ + "/outside";
    fs::create_directories(outside);
    // Keeps the handle alive beyond the callback so that the test can remove the folder through it
    // later.
    std::optional<JobFolder> held;
    std::string moved;
    const auto swapping = [&](JobFolder folder) {
        dirs.push_back(folder.path());
        moved = folder.path() + "-moved";
        // The swap happens inside the callback, before any download: the real folder now has
        // another name and its old path leads to the outside folder.
        ASSERT_EQ(::rename(folder.path().c_str(), moved.c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), folder.path().c_str()), 0);
        held.emplace(std::move(folder));
    };
    const auto download = [](const std::string&, int dirFD, const std::string& name) {
        writeAt(dirFD, name, "hello");
        return std::string();
    };
    const std::string out = FileStager::stage(jobWith({file("cv.pdf", "/1")}), "__QBR_FILE_cv__", download, log,
                                              swapping);
    // The payload still carries the original path, although that name is now a link; the file
    // itself went through the descriptor into the moved folder.
    EXPECT_EQ(out, dirs.at(0) + "/cv.pdf");
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(readFile(moved + "/cv.pdf"), "hello");
    // The mode change also reached the real file, which a lookup by the old path would have
    // missed.
    EXPECT_EQ(modeOf(moved + "/cv.pdf"), 0600u);

    // Would be lost if the removal went by path and followed the link.
    std::ofstream(outside + "/theirs") << "kept";
    ASSERT_TRUE(held);
    // Finds the folder under its new name and deletes it together with its contents.
    held->remove();
    EXPECT_FALSE(fs::exists(moved));
    EXPECT_EQ(readFile(outside + "/theirs"), "kept");
}

// The path contains an apostrophe, so the message puts it in double quotes as Python's repr does;
// paths without one get single quotes, as in the link test above.
TEST(FileStager, ChmodFailureReadsAsPythonsOSError) {
    try {
        FileStager::chmodOrThrow("/nonexistent/it's", 0600);
        FAIL() << "chmod of a missing path must fail";
    } catch (const PyError& e) {
        EXPECT_EQ(e.pyName(), "OSError");
        EXPECT_EQ(e.message(), "[Errno 2] No such file or directory: \"/nonexistent/it's\"");
    }
}

TEST(FileStager, CleanupNeverFails) {
    // No path and a path that doesn't exist are both accepted quietly; an exception from either
    // would fail the test.
    FileStager::cleanup(std::nullopt);
    FileStager::cleanup("/nonexistent/qbr-folder");
    char templ[] = "/tmp/qbr-clean-XXXXXX";
    const std::string dir = ::mkdtemp(templ);
    // A nested tree with a file at the bottom shows that the removal is recursive.
    fs::create_directories(dir + "/a/b");
    std::ofstream(dir + "/a/b/c") << "x";
    FileStager::cleanup(dir);
    EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace qbr
