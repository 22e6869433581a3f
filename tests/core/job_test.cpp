#include "base/py_value.h"
#include "runtime/job.h"

#include <gtest/gtest.h>

#include <limits>

namespace qbr {
namespace {

using nlohmann::json;

TEST(JobIntValue, ReadsIntegersLikePythonInt) {
    struct Case {
        json value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {json(7), 7},
        {json(-7), -7},
        {json(1.9), 1},
        {json(3.9), 3},
        {json(-3.9), -3},
        {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
        {json(1e300), std::nullopt},
        {json(true), std::nullopt},
        {json(false), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({1}), std::nullopt},
        {json::object({{"a", 1}}), std::nullopt},
        {json("42"), 42},
        {json("  42  "), 42},
        {json("\t+42\t"), 42},
        {json("-0"), 0},
        {json("\u00a012\u3000"), 12},  // no-break space and ideographic space are blanks
        {json("\u2003-5"), -5},        // em space
        {json("\n42"), std::nullopt},  // line breaks are not trimmed
        {json("42\r"), std::nullopt},
        {json("4 2"), std::nullopt},
        {json("+"), std::nullopt},
        {json("-"), std::nullopt},
        {json(""), std::nullopt},
        {json("   "), std::nullopt},
        {json("1.5"), std::nullopt},
        {json("0x10"), std::nullopt},
        {json("\xd9\xa3"), std::nullopt},  // an Arabic-Indic digit is not an ASCII digit
        {json("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
        {json("9223372036854775808"), std::nullopt},
        {json("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
        {json("-9223372036854775809"), std::nullopt},
        {json("00012"), 12},
    };
    for (const auto& c : cases) EXPECT_EQ(pyInt(c.value), c.expected) << c.value.dump();
    EXPECT_EQ(pyInt(nullptr), std::nullopt);
}

// Text that is not UTF-8 never reaches here from the wire, but its bytes must not pass for
// blanks: "\xE2\x80" followed by "A" is no space and the "A" is no digit.
TEST(PyInt, IllFormedBytesAreNeverBlanks) {
    EXPECT_EQ(pyInt(json("\xE2\x80" "A5")), std::nullopt);
    EXPECT_EQ(pyInt(json("5\xE2\x80")), std::nullopt);
    EXPECT_EQ(pyInt(json("\xC0\xA0" "5")), std::nullopt);  // an overlong space
    EXPECT_EQ(pyInt(json("\xE2\x80\x8A" "5\xE2\x80\xAF")), 5);  // hair space, narrow no-break space
}

TEST(JobFrom, OnlyAnIdGivesEveryDefault) {
    const auto job = Job::from(json{{"job_id", 7}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, 7);
    EXPECT_EQ(job->label, "");
    EXPECT_EQ(job->lane, "job-7");
    EXPECT_EQ(job->kind, "run");
    EXPECT_EQ(job->taskSpace, std::nullopt);
    EXPECT_EQ(job->payload, "");
    EXPECT_TRUE(job->files.empty());
    EXPECT_EQ(job->raw, (json{{"job_id", 7}}));
}

TEST(JobFrom, ReadsEveryField) {
    const json object = {{"job_id", "12"}, {"label", "apply-3"}, {"kind", "llm"},
                         {"task_space", "space-a"}, {"payload", "print(1)"}, {"extra", true}};
    const auto job = Job::from(object);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, 12);
    EXPECT_EQ(job->label, "apply-3");
    EXPECT_EQ(job->lane, "apply-3");
    EXPECT_EQ(job->kind, "llm");
    EXPECT_EQ(job->taskSpace, "space-a");
    EXPECT_EQ(job->payload, "print(1)");
    EXPECT_EQ(job->raw, object);
}

TEST(JobFrom, WithoutAnIntegerIdThereIsNoJob) {
    for (const json& object : {json{{"job_id", true}}, json{{"job_id", "1.5"}}, json{{"label", "x"}},
                               json{{"job_id", nullptr}}, json::array({1}), json(5)}) {
        EXPECT_FALSE(Job::from(object)) << object.dump();
    }
    EXPECT_EQ(Job::from(json{{"job_id", 1.9}})->id, 1);
}

TEST(JobFrom, FalsyOrMistypedFieldsCountAsMissing) {
    const auto job = Job::from(json{{"job_id", 3}, {"label", 0}, {"kind", ""}, {"task_space", nullptr},
                                    {"payload", json::array()}, {"files", "a.pdf"}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->lane, "job-3");
    EXPECT_EQ(job->kind, "run");
    EXPECT_EQ(job->taskSpace, std::nullopt);
    EXPECT_EQ(job->payload, "");
    EXPECT_TRUE(job->files.empty());
    EXPECT_EQ(Job::from(json{{"job_id", 4}, {"label", ""}})->lane, "job-4");
    // A truthy non-text label still names the lane, as Python's str() would.
    EXPECT_EQ(Job::from(json{{"job_id", 5}, {"label", 9}})->lane, "9");
}

TEST(JobFrom, KeepsOnlyObjectFilesInOrder) {
    const auto job = Job::from(json{{"job_id", 1},
                                    {"files", json::array({json{{"url", "x"}}, "plain",
                                                           json{{"name", "a.pdf"}, {"sha256", "ab"}}})}});
    ASSERT_TRUE(job);
    ASSERT_EQ(job->files.size(), 2u);
    EXPECT_EQ(job->files[0].name, "file");
    EXPECT_EQ(job->files[0].url, "x");
    EXPECT_EQ(job->files[0].sha256, "");
    EXPECT_EQ(job->files[1].name, "a.pdf");
    EXPECT_EQ(job->files[1].url, std::nullopt);
    EXPECT_EQ(job->files[1].sha256, "ab");
}

TEST(LinesReplyFrom, ReadsOkCancelAndState) {
    struct Case {
        json reply;
        bool ok, cancel;
        std::optional<std::string> state;
    } cases[] = {
        {json::object(), true, false, std::nullopt},
        {json{{"ok", false}, {"state", "cancelled"}}, false, false, "cancelled"},
        {json{{"ok", nullptr}}, false, false, std::nullopt},
        {json{{"ok", 1}, {"cancel", true}}, true, true, std::nullopt},
        {json{{"cancel", "yes"}, {"state", nullptr}}, true, true, std::nullopt},
        {json{{"cancel", 0}, {"state", 3}}, true, false, "3"},
    };
    for (const auto& c : cases) {
        const LinesReply reply = LinesReply::from(c.reply);
        EXPECT_EQ(reply.ok, c.ok) << c.reply.dump();
        EXPECT_EQ(reply.cancel, c.cancel) << c.reply.dump();
        EXPECT_EQ(reply.state, c.state) << c.reply.dump();
    }
}

}  // namespace
}  // namespace qbr
