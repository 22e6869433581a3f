/*
 * Checks how Shlex::split cuts a command line into words, using one table of texts that split and
 * one of texts that end too early. Each row is run on its own and printed when it fails, so a new
 * case is one more row.
 */
#include "browser/shlex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qbr {
namespace {

TEST(ShlexSplit, SplitsLikeAPosixShell) {
    // Empty quotes still make a word, so '' gives one empty word where blank text gives none.
    // Inside double quotes a backslash goes only before a character it can escape: "\$HOME" loses
    // it, "a\nb" keeps it.
    struct Case {
        const char* text;
        std::vector<std::string> words;
    } cases[] = {
        {"ego-browser nodejs", {"ego-browser", "nodejs"}},
        {"   ", {}},
        {"", {}},
        {" \t\r\n a \t b\n", {"a", "b"}},
        {"a\\ b", {"a b"}},
        {"\"a b\"", {"a b"}},
        {"'a'\"b\"c", {"abc"}},
        {"''", {""}},
        {"\"\" x", {"", "x"}},
        {"\"a\\nb\"", {"a\\nb"}},
        {"\"\\$HOME\"", {"$HOME"}},
        {"\"\\\"\\\\\\`\"", {"\"\\`"}},
        {"\"a\\\nb\"", {"ab"}},
        {"a\\\nb", {"ab"}},
        {"\\'x", {"'x"}},
        {"'a \\ \" b'", {"a \\ \" b"}},
        {"\"it's\"", {"it's"}},
        {"/opt/ego browser --flag=\"x y\"", {"/opt/ego", "browser", "--flag=x y"}},
        {"caf\xc3\xa9 \xe2\x9c\x93", {"caf\xc3\xa9", "\xe2\x9c\x93"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Shlex::split(c.text), c.words) << c.text;
}

TEST(ShlexSplit, RefusesUnfinishedText) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"a\\", "No escaped character"},
        {"\"a\\", "No escaped character"},
        {"'abc", "No closing quotation"},
        {"\"abc", "No closing quotation"},
        {"a 'b'\"", "No closing quotation"},
    };
    for (const auto& c : cases) {
        try {
            Shlex::split(c.text);
            // Unlike FAIL, this does not leave the test, so the remaining rows still run.
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Shlex::Error& e) {
            EXPECT_EQ(e.message, c.message) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
}

}  // namespace
}  // namespace qbr
