/*
 * Checks the lookup of a command in extra folders and then in a PATH-like list, following the
 * shell's rules for slashes and empty entries. Each test builds a small tree of files and folders
 * with chosen modes in a scratch folder. The lookup takes its list as an argument, and only one
 * test changes the process's own PATH. Because the current directory and PATH belong to the whole
 * process, both are put back afterwards.
 */
#include "browser/which.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace qbr {
namespace {

namespace fs = std::filesystem;

// A scratch folder tree, removed at the end of the test; the test runs with it as current directory
// so relative lookups stay inside it.
class WhichTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char pattern[] = "/tmp/qbr-which-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        oldCwd_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        // Leaves the scratch folder before deleting it, so later tests do not run in a directory
        // that is gone.
        fs::current_path(oldCwd_);
        fs::remove_all(root_);
    }

    std::string dir(const std::string& name) {
        fs::create_directories(root_ / name);
        return (root_ / name).string();
    }
    // The mode is set by chmod after the file is written, so the umask does not alter it. Missing
    // parent folders are created first.
    std::string file(const std::string& relative, mode_t mode) {
        const fs::path p = root_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), mode);
        return p.string();
    }

    fs::path root_;
    fs::path oldCwd_;
};

TEST_F(WhichTest, FindsTheFirstExecutableCandidate) {
    const std::string extra = dir("extra");
    const std::string a = dir("a");
    const std::string b = dir("b");
    // node exists both here and in a, so the result shows that extra folders are searched before
    // the path.
    const std::string extraNode = file("extra/node", 0755);
    file("a/node", 0755);
    file("a/plain", 0644);
    const std::string bPlain = file("b/plain", 0755);
    fs::create_directories(root_ / "a" / "tool");  // a directory named like the command
    const std::string bTool = file("b/tool", 0755);
    const std::string path = a + ":" + b;

    struct Case {
        std::string command;
        std::vector<std::string> extra;
        // The full path of the match. An extra folder given with a trailing slash must not yield a
        // double slash. A file without execute permission or a directory does not end the search,
        // so plain and tool are found in b.
        std::optional<std::string> expected;
    } cases[] = {
        {"node", {extra}, extraNode},
        {"node", {}, a + "/node"},
        {"node", {extra + "/"}, extraNode},
        {"plain", {}, bPlain},
        {"tool", {}, bTool},
        {"missing", {extra}, std::nullopt},
        {"", {extra}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(Which::find(c.command, c.extra, path), c.expected) << c.command;
}

TEST_F(WhichTest, ACommandWithASlashIsNotSearched) {
    file("tool", 0755);
    file("sub/plain", 0644);
    dir("a");
    // A second tool inside the searched folder. If a command with a slash were searched for after
    // all, the results below could name this one.
    file("a/tool", 0755);
    const std::string path = (root_ / "a").string();

    // The command comes back as it was written, not made absolute.
    EXPECT_EQ(Which::find("./tool", {}, path), "./tool");
    EXPECT_EQ(Which::find((root_ / "tool").string(), {}, path), (root_ / "tool").string());
    EXPECT_EQ(Which::find("sub/plain", {}, path), std::nullopt);
    EXPECT_EQ(Which::find("./sub", {}, path), std::nullopt);
    EXPECT_EQ(Which::find("./nothing", {(root_ / "a").string()}, path), std::nullopt);
}

TEST_F(WhichTest, EmptyEntriesMeanTheCurrentDirectory) {
    file("tool", 0755);
    const std::string a = dir("a");
    file("a/tool", 0755);

    // An empty entry counts at its own place in the list. In front of a it makes "./tool" win,
    // while after a, as in the next line, a/tool is found first.
    EXPECT_EQ(Which::find("tool", {}, ":" + a), "./tool");
    EXPECT_EQ(Which::find("tool", {}, a + ":"), a + "/tool");
    EXPECT_EQ(Which::find("tool", {}, "/nonexistent::" + a), "./tool");
    // An empty list is one empty entry, so it still searches the current directory.
    EXPECT_EQ(Which::find("tool", {}, ""), "./tool");
    EXPECT_EQ(Which::find("tool", {""}, a), "./tool");
}

TEST_F(WhichTest, WithoutAPathTheProcessPathIsSearched) {
    const std::string a = dir("a");
    file("a/qbr-which-probe", 0755);
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may make the pointer from getenv invalid.
    const std::string saved = old ? old : "";
    ::setenv("PATH", a.c_str(), 1);
    // Leaving out the third argument selects the process's PATH, which is not the same as passing
    // an empty string.
    const auto found = Which::find("qbr-which-probe", {});
    ::unsetenv("PATH");
    const auto unset = Which::find("qbr-which-probe", {});
    ::setenv("PATH", saved.c_str(), 1);

    // Checked only once PATH has been put back, so a failing expectation cannot leave it changed
    // for other tests.
    EXPECT_EQ(found, a + "/qbr-which-probe");
    EXPECT_EQ(unset, std::nullopt);
}

TEST_F(WhichTest, IsExecutableFile) {
    const std::string exe = file("exe", 0755);
    const std::string plain = file("plain", 0644);
    // Folders usually carry execute bits too, where they mean permission to enter, so the mode
    // alone is not enough to tell a program.
    const std::string folder = dir("folder");
    EXPECT_TRUE(Which::isExecutableFile(exe));
    EXPECT_FALSE(Which::isExecutableFile(plain));
    EXPECT_FALSE(Which::isExecutableFile(folder));
    EXPECT_FALSE(Which::isExecutableFile((root_ / "absent").string()));
}

}  // namespace
}  // namespace qbr
