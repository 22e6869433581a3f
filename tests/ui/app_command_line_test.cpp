/*
 * Checks how the application's arguments are turned into an action, an import flag and an error
 * text. A table of argument lists goes through AppCommandLine::parse, and the three results are
 * compared row by row. The help and version texts are checked by how they begin and by the options
 * the help lists.
 */
#include "app_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qbr {
namespace {

using Action = AppCommandLine::Action;

// The lists hold no program name. The first argument that settles the outcome wins: "--version"
// before "--bogus" still gives the version, with the import flag read earlier kept, while
// "--bogus" before "--help" is a mistake.
TEST(AppCommandLine, ReadsItsOwnOptionsAndQtsAndRefusesTheRest) {
    struct Case {
        std::vector<std::string> arguments;
        Action action;
        bool importLegacy;
        // Empty in each row whose action is not a mistake.
        std::string mistake;
    } cases[] = {
        {{}, Action::run, false, ""},
        {{"-QBRImportLegacy"}, Action::run, true, ""},
        {{"--help"}, Action::help, false, ""},
        {{"-h"}, Action::help, false, ""},
        {{"--version"}, Action::version, false, ""},
        {{"-QBRImportLegacy", "--version", "--bogus"}, Action::version, true, ""},
        {{"-platform", "offscreen", "-QBRImportLegacy"}, Action::run, true, ""},
        {{"--platform", "offscreen"}, Action::run, false, ""},
        {{"-platform=offscreen"}, Action::run, false, ""},
        {{"-display", ":1", "-reverse", "-style", "fusion"}, Action::run, false, ""},
        // The value of a Qt option is never read as an option.
        {{"-title", "--help"}, Action::run, false, ""},
        {{"-platform"}, Action::mistake, false, "option -platform needs a value"},
        {{"--bogus"}, Action::mistake, false, "unknown option --bogus"},
        {{"-v"}, Action::mistake, false, "unknown option -v"},
        {{"-qbrimportlegacy"}, Action::mistake, false, "unknown option -qbrimportlegacy"},
        {{"--bogus", "--help"}, Action::mistake, false, "unknown option --bogus"},
        {{"file.txt"}, Action::mistake, false, "unexpected argument file.txt"},
        {{"-"}, Action::mistake, false, "unexpected argument -"},
    };
    for (const auto& c : cases) {
        // The rows share the same expectations below, so the joined arguments tell which row
        // failed.
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        const AppCommandLine line = AppCommandLine::parse(c.arguments);
        EXPECT_EQ(line.action, c.action) << shown;
        EXPECT_EQ(line.importLegacy, c.importLegacy) << shown;
        EXPECT_EQ(line.mistake, c.mistake) << shown;
    }
}

TEST(AppCommandLine, HelpNamesEveryOptionItReads) {
    const std::string usage = AppCommandLine::usageText();
    EXPECT_TRUE(usage.starts_with("usage: qbr-driver-app ")) << usage;
    // The two spaces in front and the one behind tie the match to an entry in the option list; the
    // bare name in running text would not do.
    for (const char* option : {"  -QBRImportLegacy ", "  --version ", "  -h, --help "}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(AppCommandLine::versionText().starts_with("qbr-driver-app ")) << AppCommandLine::versionText();
}

}  // namespace
}  // namespace qbr
