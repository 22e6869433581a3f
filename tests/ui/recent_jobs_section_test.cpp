// The panel's "Recent jobs" group: what one entry reads, that the engine's reports fill it, and
// that the list is back after the application starts again.
#include "collapsible_group.h"
#include "model_on_fakes.h"
#include "popover_view.h"
#include "recent_job_text.h"
#include "recent_jobs.h"
#include "recent_jobs_section.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QTest>
#include <QToolButton>

namespace qbr {
namespace {

using test::ModelOnFakes;

// Seconds are rounded before they are split, so 59.6 reads "1 min 0 s" and not "0 min 60 s". From
// an hour up the seconds are dropped: 7800 is "2 h 10 min". An error replaces the exit code, an
// empty kind falls back to the job's id, and the date appears once now is on another day than the
// start.
TEST(RecentJobText, ReadsKindLaneStartDurationAndEnd) {
    const QTimeZone utc = QTimeZone::utc();
    const Date start = ModelOnFakes::start();  // 2026-09-04 10:00:00 UTC
    const Date sameDay = addSeconds(start, 3600);
    const Date nextDay = addSeconds(start, 86400);
    struct Case {
        RecentJob job;
        Date now;
        const char* title;
        const char* detail;
    } cases[] = {
        {{1, "browser", "lane-a", start, 0.4, 0, std::nullopt}, sameDay, "browser · lane-a", "10:00 · ran 0 s · exit 0"},
        {{2, "llm", "lane-b", start, 59.6, 3, std::nullopt}, sameDay, "llm · lane-b", "10:00 · ran 1 min 0 s · exit 3"},
        {{3, "browser", "lane-a", start, 185, 127, "driver lost the server mid-job"}, nextDay, "browser · lane-a",
         "4 Sep 10:00 · ran 3 min 5 s · failed: driver lost the server mid-job"},
        {{4, "", "lane-c", start, 7800, 0, std::nullopt}, sameDay, "job 4 · lane-c", "10:00 · ran 2 h 10 min · exit 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecentJobText::title(c.job), QString::fromUtf8(c.title)) << c.job.id;
        EXPECT_EQ(RecentJobText::detail(c.job, c.now, utc), QString::fromUtf8(c.detail)) << c.job.id;
    }
}

class RecentJobsPanel : public testing::Test {
protected:
    PopoverView& open() {
        view_ = std::make_unique<PopoverView>(fakes_.model(), [this] { return fakes_.clock->now(); }, [] {});
        view_->show();
        ModelOnFakes::settle();
        return *view_;
    }
    // Closes the panel and drops the model, as quitting does; the next open() is a new start.
    void restart() {
        // The view is built on the model, so it has to go before the model is replaced. References
        // taken from an earlier open() are dead after this.
        view_.reset();
        fakes_.factory->served.finishAll();
        ModelOnFakes::settle();
        fakes_.resetModel();
    }
    // The duration in the list comes from the fake clock, moved between the two reports. Each
    // report goes through the run's observer, as the engine would send it.
    void runJob(const std::shared_ptr<test::FakeRun>& run, std::int64_t id, const std::string& kind, double seconds,
                std::int32_t exitCode, std::optional<std::string> error = std::nullopt) {
        fakes_.report(run, [&](DriverObserver& o) { o.driverJobStarted(id, "lane-a", kind); });
        fakes_.clock->advance(seconds);
        fakes_.report(run, [&](DriverObserver& o) { o.driverJobFinished(id, "lane-a", exitCode, error); });
    }
    static QStringList visibleTexts(const RecentJobsSection& section) {
        QStringList texts;
        for (QLabel* label : section.findChildren<QLabel*>()) {
            // Visibility is asked relative to the section, so a label counts by its own state even
            // if the section itself is not on screen.
            if (label->isVisibleTo(&section)) texts << label->text();
        }
        return texts;
    }

    ModelOnFakes fakes_;
    // Declared after fakes_, so it is destroyed first, while the model it was built on still
    // exists.
    std::unique_ptr<PopoverView> view_;
};

TEST_F(RecentJobsPanel, StartsClosedAndOpensFromItsTitle) {
    PopoverView& view = open();
    CollapsibleGroup* group = view.recentJobsGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->titleButton()->accessibleName(), "Recent jobs");
    EXPECT_EQ(group->titleButton()->accessibleDescription(), "collapsed");
    EXPECT_FALSE(view.recentJobs()->isVisible());
    EXPECT_TRUE(group->titleButton()->focusPolicy() & Qt::TabFocus);

    // The key press goes to the title button itself, which shows that the group can be opened
    // without a mouse.
    group->titleButton()->setFocus();
    QTest::keyClick(group->titleButton(), Qt::Key_Space);
    ModelOnFakes::settle();
    EXPECT_EQ(group->titleButton()->accessibleDescription(), "expanded");
    EXPECT_TRUE(view.recentJobs()->isVisible());
    EXPECT_EQ(visibleTexts(*view.recentJobs()), QStringList{"No jobs yet."});
}

TEST_F(RecentJobsPanel, ListsTheEnginesJobsAndKeepsThemAcrossARestart) {
    fakes_.configure();
    auto run = fakes_.connect();
    ASSERT_TRUE(run);
    PopoverView& view = open();
    runJob(run, 11, "browser", 42, 0);
    runJob(run, 12, "llm", 3, 1, "no LLM key installed");
    ModelOnFakes::settle();
    // Each job gives two texts, title then detail, with the newest job first, so job 12 fills 0
    // and 1 and job 11 fills 2 and 3. The group is still closed here: the entries are filled in
    // regardless.
    QStringList texts = view.recentJobs()->entryTexts();
    ASSERT_EQ(texts.size(), 4) << texts.join(" | ").toStdString();
    EXPECT_EQ(texts[0], "llm · lane-a");
    // Comparing only the end leaves out the start time, which leads the text.
    EXPECT_TRUE(texts[1].endsWith(" · ran 3 s · failed: no LLM key installed")) << texts[1].toStdString();
    EXPECT_EQ(texts[2], "browser · lane-a");
    EXPECT_TRUE(texts[3].endsWith(" · ran 42 s · exit 0")) << texts[3].toStdString();

    restart();
    PopoverView& again = open();
    // A new panel starts with the group closed, and visibleTexts() below needs it open to be a
    // check of what the user sees.
    again.recentJobsGroup()->titleButton()->click();
    ModelOnFakes::settle();
    EXPECT_EQ(again.recentJobs()->entryTexts(), texts);
    EXPECT_EQ(visibleTexts(*again.recentJobs()), texts) << "the empty note is hidden once a job is listed";
}

}  // namespace
}  // namespace qbr
