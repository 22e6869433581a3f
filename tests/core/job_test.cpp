/*
 * Pins down how loosely typed JSON turns into Job and LinesReply values. Job::from may yield no
 * job, so the tests check its result before reading most fields, while LinesReply::from hands back
 * a reply directly. Only the job id is required: other absent or unusable fields fall back to
 * defaults instead of failing the parse. The tests share no state and can run in any order.
 */
#include "protocol/job.h"
#include "protocol/lines_reply.h"

#include <gtest/gtest.h>

namespace qbr {
namespace {

using nlohmann::json;

TEST(JobFrom, OnlyAnIdGivesEveryDefault) {
    const auto job = Job::from(json{{"job_id", 7}});
    ASSERT_TRUE(job);
    EXPECT_EQ(job->id, 7);
    EXPECT_EQ(job->label, "");
    // With no label to use, the lane is built from the id, so 7 gives "job-7".
    EXPECT_EQ(job->lane, "job-7");
    EXPECT_EQ(job->kind, "run");
    EXPECT_EQ(job->taskSpace, std::nullopt);
    EXPECT_EQ(job->payload, "");
    EXPECT_TRUE(job->files.empty());
    // The raw copy holds the input as it came, without the defaults filled in above.
    EXPECT_EQ(job->raw, (json{{"job_id", 7}}));
}

TEST(JobFrom, ReadsEveryField) {
    // The id is text here and must still read as 12; "extra" matches no checked field and survives
    // only in raw.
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
    // A boolean is not taken as 1, and text must spell a whole number, so "1.5" is refused.
    for (const json& object : {json{{"job_id", true}}, json{{"job_id", "1.5"}}, json{{"label", "x"}},
                               json{{"job_id", nullptr}}, json::array({1}), json(5)}) {
        EXPECT_FALSE(Job::from(object)) << object.dump();
    }
    // A numeric id, unlike text, may carry a fraction: it is cut off, not rounded to 2.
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

// Matching is case-sensitive: "LLM" keeps its spelling but runs as a browser job, like any
// unlisted kind here. Empty and null kinds become "run" first.
TEST(JobFrom, TheKindNamesWhatTheJobRunsAs) {
    struct Case {
        json kind;
        std::string name;
        JobKind type;
    } cases[] = {
        {"llm", "llm", JobKind::llm},
        {"close", "close", JobKind::close},
        {"list", "list", JobKind::list},
        {"run", "run", JobKind::browser},
        {"apply", "apply", JobKind::browser},
        {"LLM", "LLM", JobKind::browser},
        {"", "run", JobKind::browser},
        {nullptr, "run", JobKind::browser},
    };
    for (const auto& c : cases) {
        const auto job = Job::from(json{{"job_id", 1}, {"kind", c.kind}});
        ASSERT_TRUE(job) << c.kind.dump();
        EXPECT_EQ(job->kind, c.name) << c.kind.dump();
        EXPECT_EQ(job->type, c.type) << c.kind.dump();
    }
}

TEST(JobFrom, KeepsOnlyObjectFilesInOrder) {
    const auto job = Job::from(json{{"job_id", 1},
                                    {"files", json::array({json{{"url", "x"}}, "plain",
                                                           json{{"name", "a.pdf"}, {"sha256", "ab"}}})}});
    ASSERT_TRUE(job);
    // Stops the test before the indexing below could run past the end. "plain" is dropped, so the
    // third input lands at index 1.
    ASSERT_EQ(job->files.size(), 2u);
    EXPECT_EQ(job->files[0].name, "file");
    EXPECT_EQ(job->files[0].url, "x");
    EXPECT_EQ(job->files[0].sha256, "");
    EXPECT_EQ(job->files[1].name, "a.pdf");
    // A missing url stays distinguishable from an empty one, whereas a missing sha256 reads as "".
    EXPECT_EQ(job->files[1].url, std::nullopt);
    EXPECT_EQ(job->files[1].sha256, "ab");
}

// An absent ok means true, but a null one counts as false. Other values go by truthiness, so "yes"
// cancels and 0 does not; a numeric state 3 becomes "3".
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
