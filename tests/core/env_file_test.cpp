/*
 * Pins the rules for reading KEY=VALUE settings files, from raw text up to real files on disk. The
 * parse tests pass strings in memory. The other tests put files of a chosen mode into a temporary
 * directory and open them through read() or readText(). read() first judges who can reach the
 * file, then applies the same type and size checks as readText(), and last decodes and parses the
 * text. Most tests walk a table of cases, so a new rule usually means a new row.
 */
#include "runtime/env_file.h"

#include "base/errors.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

namespace qbr {
namespace {

using Map = std::map<std::string, std::string>;

TEST(EnvFileParse, ReadsKeyValueLines) {
    // The rows fix the order of the steps. A line is split at its first equals sign, so D keeps
    // a=b. Outer whitespace goes before the quotes do, which is why L loses its quotes despite the
    // space after them, and H loses its tabs. Quotes need not match: they are stripped as single
    // characters from both ends, so E gives abc and F gives q.
    struct Case {
        const char* text;
        Map values;
    } cases[] = {
        {"", {}},
        {"# comment\n\nNOVALUE\n", {}},
        {"A = 1", {{"A", "1"}}},
        {"B=\"x y\"\nC='z'\nD=a=b\n", {{"B", "x y"}, {"C", "z"}, {"D", "a=b"}}},
        {"E=\"abc'", {{"E", "abc"}}},
        {"F=\"'\"q\"'\"", {{"F", "q"}}},
        {"G=\"\"", {{"G", ""}}},
        {"\t  H\t=\t v \t  \n", {{"H", "v"}}},
        {"   # indented comment\n", {}},
        {"export K=v", {{"export K", "v"}}},
        {"K=1\nK=2", {{"K", "2"}}},
        {"=orphan", {{"", "orphan"}}},
        {"I=a # not a comment", {{"I", "a # not a comment"}}},
        {"J=$HOME\\n", {{"J", "$HOME\\n"}}},
        {"L=\"in ner\" ", {{"L", "in ner"}}},
        {"M=x\rN=y", {{"M", "x\rN=y"}}},
        {"\xC2\xA0P=1\xE3\x80\x80\n", {{"P", "1"}}},
        {"\xEF\xBB\xBFQ=1\n", {{"Q", "1"}}},
        {"R=caf\xC3\xA9", {{"R", "caf\xC3\xA9"}}},
        {"S=\xFF\xFE", {{"S", "\xFF\xFE"}}},
    };
    // A duplicate key keeps its last value, and a carriage return inside a line does not end it,
    // so M holds the rest of the text.
    for (const auto& c : cases) EXPECT_EQ(EnvFile::parse(c.text), c.values) << c.text;
}

// parse() takes any bytes; what is not UTF-8 is kept as it is and never trimmed as whitespace,
// even where it spells a space in a form UTF-8 forbids.
TEST(EnvFileParse, IllFormedBytesAreNeverWhitespace) {
    // C0 A0 and E0 80 A0 are overlong spellings of the space U+0020, and E2 80 is U+2000 cut
    // short. A lenient decoder would trim the first two. The literal before B is split because B
    // is a hex digit and would otherwise be read as part of the escape.
    struct Case {
        std::string text;
        Map values;
    } cases[] = {
        {"A=1\xC0\xA0", {{"A", "1\xC0\xA0"}}},
        {"\xE0\x80\xA0" "B=2", {{"\xE0\x80\xA0" "B", "2"}}},
        {"C=3\xE2\x80", {{"C", "3\xE2\x80"}}},
        {"D=4\xE2\x80\x80\n", {{"D", "4"}}},  // U+2000 itself is
    };
    // PrintToString shows the odd bytes as escapes, so a failing row stays legible.
    for (const auto& c : cases) EXPECT_EQ(EnvFile::parse(c.text), c.values) << ::testing::PrintToString(c.text);
}

TEST(EnvFileParse, CrlfLineEndsGiveTheSameMapAsLf) {
    const std::string lf = "# token\nQBR_DRIVER_TOKEN=abc\n\nQBR_SERVER_URL='https://x'\nA = 1\n";
    std::string crlf;
    // Each LF becomes CR LF and all other characters are copied, so the two texts differ in their
    // line ends alone.
    for (char ch : lf) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    EXPECT_EQ(EnvFile::parse(crlf), EnvFile::parse(lf));
    // The closing quote sits right before the CR here. If the CR were still there when quotes are
    // stripped, the quote would stay in the value.
    EXPECT_EQ(EnvFile::parse(crlf).at("QBR_SERVER_URL"), "https://x");
}

TEST(EnvFileInsecureError, NamesThePathTwice) {
    // The second mention completes a command that can be pasted into a shell, while path() gives
    // the bare path to code that catches the error.
    const EnvFile::InsecureError error("/h/.config/qbr/driver.env");
    EXPECT_STREQ(error.what(),
                 "/h/.config/qbr/driver.env is readable by others — fix it first:  chmod 600 "
                 "/h/.config/qbr/driver.env");
    EXPECT_EQ(error.path(), "/h/.config/qbr/driver.env");
}

class EnvFileRead : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir_ / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode changes. chmod sets the exact mode, whereas the mode given at creation
        // would be cut down by the umask.
        std::ofstream(path, std::ios::binary) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    const testkit::TempDir dir_{"env-file"};
};

// Absence is not an error for read(), unlike for readText(), which reports Errno 2 for the same
// situation.
TEST_F(EnvFileRead, AMissingFileIsEmpty) {
    EXPECT_EQ(EnvFile::read(dir_ / "absent.env"), Map{});
}

TEST_F(EnvFileRead, RefusesAFileOthersCanReach) {
    // Any group or other bit is enough for a refusal, not just the read bits: 0620 adds only group
    // write and 0601 only execute for others. The owner's bits do not count, so 0700 passes.
    struct Case {
        mode_t mode;
        bool refused;
    } cases[] = {
        {0600, false}, {0400, false}, {0700, false}, {0640, true},
        {0604, true},  {0644, true},  {0620, true},  {0601, true},
    };
    for (const auto& c : cases) {
        const std::string path = write("driver.env", "QBR_DRIVER_TOKEN=secret\n", c.mode);
        SCOPED_TRACE(testing::Message() << std::oct << c.mode);
        if (c.refused) {
            try {
                EnvFile::read(path);
                // Reached only if read() returned, so a missing exception fails the row.
                ADD_FAILURE() << "accepted";
            } catch (const EnvFile::InsecureError& error) {
                EXPECT_EQ(error.path(), path);
                EXPECT_EQ(std::string(error.what()),
                          path + " is readable by others — fix it first:  chmod 600 " + path);
            }
        } else {
            EXPECT_EQ(EnvFile::read(path), (Map{{"QBR_DRIVER_TOKEN", "secret"}}));
        }
    }
}

TEST_F(EnvFileRead, JudgesTheFileASymlinkPointsAt) {
    const std::string target = write("target.env", "A=1\n", 0644);
    const std::string link = dir_ / "link.env";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // The link stays the same throughout; changing the target from 0644 to 0600 is what turns the
    // refusal into a result.
    EXPECT_THROW(EnvFile::read(link), EnvFile::InsecureError);
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    EXPECT_EQ(EnvFile::read(link), (Map{{"A", "1"}}));
}

TEST_F(EnvFileRead, FailuresAreOsErrorsNamingThePath) {
    const std::string plain = write("plain", "", 0600);
    const std::string loop = dir_ / "loop";
    // A link to itself can never be resolved, which yields ELOOP, number 40 on Linux.
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    const std::string folder = dir_ / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {plain + "/x", "[Errno 20] Not a directory: '" + plain + "/x'"},
        {loop, "[Errno 40] Too many levels of symbolic links: '" + loop + "'"},
        {folder, "[Errno 21] Is a directory: '" + folder + "'"},
    };
    for (const auto& c : cases) {
        try {
            EnvFile::read(c.path);
            ADD_FAILURE() << "read " << c.path;
        } catch (const PyError& error) {
            EXPECT_EQ(error.pyName(), "OSError");
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

// Only a regular file of at most 64 KiB is read, and the open never waits: a FIFO at the path would
// otherwise hold the reader until a writer came, and a huge file would cost its size in memory.
TEST_F(EnvFileRead, OnlyASmallRegularFileIsRead) {
    const std::string fifo = dir_ / "fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = write("huge.env", "", 0600);
    ASSERT_EQ(::truncate(huge.c_str(), off_t{512} << 20), 0);  // sparse: no disk is spent
    const std::string onePast = write("one-past.env", std::string(EnvFile::maxBytes + 1, '#'), 0600);
    const std::string folder = dir_ / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string absent = dir_ / "absent.env";
    struct Case {
        std::string path;
        std::string message;
        // The two false rows would end differently in read(): an absent file gives an empty map
        // there, and /dev/null is normally open to everyone.
        bool privateFile;  // read() judges its permissions before anything else
    } cases[] = {
        {fifo, "not a regular file: '" + fifo + "'", true},
        {"/dev/null", "not a regular file: '/dev/null'", false},
        {huge, "larger than 64 KiB: '" + huge + "'", true},
        {onePast, "larger than 64 KiB: '" + onePast + "'", true},
        {folder, "[Errno 21] Is a directory: '" + folder + "'", true},
        {absent, "[Errno 2] No such file or directory: '" + absent + "'", false},
    };
    // Generic because the two readers return different types, text and a map; the result is
    // dropped and only the error matters.
    const auto refuses = [](const auto& reader, const Case& c) {
        try {
            reader(c.path);
            ADD_FAILURE() << "read";
        } catch (const PyError& error) {
            EXPECT_EQ(error.pyName(), "OSError");
            EXPECT_EQ(error.message(), c.message);
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        refuses(EnvFile::readText, c);
        if (c.privateFile) refuses(EnvFile::read, c);
    }

    // Four bytes of A=1 and its newline plus maxBytes - 4 of filler make exactly maxBytes, so the
    // limit itself is still accepted. The filler is one long comment line and adds no key.
    const std::string full = write("full.env", "A=1\n" + std::string(EnvFile::maxBytes - 4, '#'), 0600);
    EXPECT_EQ(EnvFile::read(full), (Map{{"A", "1"}}));
    EXPECT_EQ(EnvFile::readText(full).size(), EnvFile::maxBytes);
}

// readText() leaves the permissions to its caller.
TEST_F(EnvFileRead, ReadTextTakesAnyPermissions) {
    EXPECT_EQ(EnvFile::readText(write("shared.env", "A=1\n", 0644)), "A=1\n");
}

TEST_F(EnvFileRead, TextThatIsNotUtf8IsADecodeError) {
    // Unlike parse(), read() rejects ill-formed text. Positions count bytes from zero, so the byte
    // after A= is at 2. ED A0 would begin a surrogate, which UTF-8 forbids, so the error is placed
    // at the lead byte. A sequence cut off after two of its three bytes is reported as the range
    // 2-3.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"A=\xFF", "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte"},
        {"A=\xE2\x28\xA1", "'utf-8' codec can't decode byte 0xe2 in position 2: invalid continuation byte"},
        {"A=\xED\xA0\x80", "'utf-8' codec can't decode byte 0xed in position 2: invalid continuation byte"},
        {"A=\xC3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
        {"A=\xE2\x82", "'utf-8' codec can't decode bytes in position 2-3: unexpected end of data"},
    };
    for (const auto& c : cases) {
        const std::string path = write("driver.env", c.text, 0600);
        try {
            EnvFile::read(path);
            ADD_FAILURE() << "decoded " << c.message;
        } catch (const PyError& error) {
            EXPECT_EQ(error.pyName(), "UnicodeDecodeError");
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST_F(EnvFileRead, ReadsTheWholeFile) {
    std::string text = "# settings\r\nQBR_SERVER_URL=\"https://qbr.example\"\r\n";
    // This makes about 33 KB, well under the size limit but more than a small buffer holds. The
    // token comes last, so a read that stopped early would lose it.
    for (int i = 0; i < 2000; ++i) text += "K" + std::to_string(i) + "=" + std::string(10, 'v') + "\n";
    text += "QBR_DRIVER_TOKEN='tok en'\n";
    const Map values = EnvFile::read(write("driver.env", text, 0600));
    // The 2000 K keys plus the URL and the token; the comment line adds nothing.
    EXPECT_EQ(values.size(), 2002u);
    EXPECT_EQ(values.at("QBR_SERVER_URL"), "https://qbr.example");
    EXPECT_EQ(values.at("QBR_DRIVER_TOKEN"), "tok en");
}

}  // namespace
}  // namespace qbr
