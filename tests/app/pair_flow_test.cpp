/*
 * Drives the browser pairing flow through its life: asking for a code, polling until a verdict,
 * then handing over a token or ending with a message. The service is a fake that stores each
 * request with its completion, and the clock moves only when a test advances it, so the order and
 * timing of replies are fully in the test's hands. The fixture records opened pages, state changes
 * and approvals, and the flow's log is read back from a temporary folder. Several tests keep an
 * old completion and call it late, to show that replies to an ended attempt change nothing.
 */
#include "pair_flow.h"

#include "fake_pairing_service.h"
#include "file_log_lines.h"
#include "manual_clock.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

namespace qbr {
namespace {

const QString server = QStringLiteral("https://qbr.example");
const char* const expiredText = "The request expired before it was approved — press Connect to website again.";

// The defaults give a lifetime of 600 seconds and a poll every 5. The approve link is a path,
// which the flow joins to the server address.
PairingStart issued(std::int64_t expiresIn = 600, std::int64_t interval = 5, std::string code = "dev-1",
                    QString userCode = "WXYZ-1234") {
    return PairingStart{std::move(code), std::move(userCode), "/driver/pair?c=WXYZ", expiresIn, interval};
}

class PairFlowTest : public testing::Test {
protected:
    PairFlowTest() {
        // The callbacks write into this fixture's lists, so a test can count pages and state
        // changes without a browser or a window.
        flow_ = std::make_unique<PairFlow>(
            service_, [this](const QUrl& url) { opened_.push_back(url); }, [] { return QStringLiteral("Ada's laptop"); },
            log_, clock_);
        flow_->setOnChange([this](const PairingState& state) { changes_.push_back(state); });
    }

    // Leaves the start request unanswered: the state does not reach waiting until a test calls the
    // stored completion.
    void start(QString url = server, bool allowInsecure = false) {
        flow_->start(url, allowInsecure, [this](const std::string& token, const QString& username) {
            approvals_.push_back({token, username});
        });
    }
    // Starts and answers the start request.
    void startWaiting(PairingStart reply = issued()) {
        start();
        ASSERT_FALSE(service_->starts.empty());
        service_->starts.back().completion(reply);
    }
    // Answers the newest poll only. Replies to older polls need a completion the test has kept
    // itself.
    void replyToLastPoll(const std::variant<PairingPoll, PairingError>& reply) {
        ASSERT_FALSE(service_->polls.empty());
        service_->polls.back().completion(reply);
    }
    double elapsed() const { return secondsBetween(t0_, clock_->now()); }
    bool logged(const std::string& line) const { return test::hasLine(*log_, line); }

    QTemporaryDir dir_;
    // A fixed start time of 50 years of 365 days makes expiry times exact sums rather than
    // readings of the real clock.
    const Date t0_ = Date{} + std::chrono::hours(24 * 365 * 50);
    // The clock, service and log are shared with the flow, so the test can still advance and
    // inspect them after the flow is destroyed.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(t0_);
    std::shared_ptr<test::FakePairingService> service_ = std::make_shared<test::FakePairingService>();
    std::shared_ptr<FileLog> log_ = std::make_shared<FileLog>(dir_.filePath("logs").toStdString());
    std::unique_ptr<PairFlow> flow_;
    std::vector<QUrl> opened_;
    std::vector<PairingState> changes_;
    std::vector<std::pair<std::string, QString>> approvals_;
};

TEST_F(PairFlowTest, AStartAsksForACodeThenWaitsWithTheApprovePageOpen) {
    start(" https://qbr.example/// ");
    ASSERT_EQ(service_->starts.size(), 1u);
    EXPECT_EQ(service_->starts[0].server, server);
    EXPECT_EQ(service_->starts[0].host, "Ada's laptop");
    EXPECT_EQ(flow_->state(), PairingState::idle()) << "unchanged while the request runs";
    EXPECT_TRUE(logged("» pairing with https://qbr.example — asking for a code"));

    service_->starts[0].completion(issued(600, 5));
    const QUrl verify("https://qbr.example/driver/pair?c=WXYZ");
    EXPECT_EQ(flow_->state(), PairingState::waiting("WXYZ-1234", verify, addSeconds(t0_, 600)));
    EXPECT_EQ(opened_, std::vector<QUrl>{verify});
    EXPECT_TRUE(logged("» pairing code WXYZ-1234 — approve it in the browser (/driver/pair?c=WXYZ)"));

    // The first poll comes one full interval after the code arrives, not at once: nothing at 4.9
    // seconds, one poll at 5.
    clock_->advance(4.9);
    EXPECT_TRUE(service_->polls.empty());
    clock_->advance(0.1);
    ASSERT_EQ(service_->polls.size(), 1u);
    EXPECT_EQ(service_->polls[0].code, "dev-1");
    EXPECT_EQ(service_->polls[0].server, server);
}

TEST_F(PairFlowTest, AShortLifetimeCountsAsThirtySecondsAndAZeroIntervalAsOne) {
    // The lifetime of 10 is raised to 30 and the interval of 0 to 1. Without the lower bound on
    // the interval, polls would follow each other with no pause.
    startWaiting(issued(10, 0));
    EXPECT_EQ(flow_->state().expiresAt(), addSeconds(t0_, 30));
    std::vector<double> pollTimes;
    for (int i = 0; i < 5; ++i) {
        clock_->advance(1);
        ASSERT_EQ(service_->polls.size(), std::size_t(i + 1));
        pollTimes.push_back(elapsed());
        // Each pass answers its poll before the clock moves again, and the next poll then follows
        // one interval later.
        replyToLastPoll(PairingPoll::pending());
    }
    EXPECT_EQ(pollTimes, (std::vector<double>{1, 2, 3, 4, 5}));
}

TEST_F(PairFlowTest, PendingPastTheDeadlineExpiresAtTheNextTickWithoutAnotherPoll) {
    // The lifetime of 10 again counts as 30, so polls run at seconds 1 to 30. The one at 30 is
    // still sent; the tick at 31 finds the deadline passed and ends the attempt instead of
    // polling.
    startWaiting(issued(10, 1));
    for (int second = 1; second <= 30; ++second) {
        clock_->advance(1);
        ASSERT_EQ(service_->polls.size(), std::size_t(second)) << "a poll at the deadline itself still runs";
        replyToLastPoll(PairingPoll::pending());
    }
    clock_->advance(1);
    EXPECT_EQ(service_->polls.size(), 30u);
    EXPECT_EQ(flow_->state(), PairingState::failed(expiredText));
    EXPECT_TRUE(logged(std::string("! pairing ended: ") + expiredText));
    // Advancing further shows that no tick is left behind after the expiry.
    clock_->advance(10);
    EXPECT_EQ(service_->polls.size(), 30u);
}

TEST_F(PairFlowTest, ASecondStartWhileWaitingIgnoresTheOldCodesReplies) {
    startWaiting(issued(600, 1, "old-code", "OLD-CODE"));
    clock_->advance(1);
    ASSERT_EQ(service_->polls.size(), 1u);
    // Kept as a copy, so the old attempt's reply can be delivered after the new attempt has begun.
    auto oldPoll = service_->polls[0].completion;
    changes_.clear();

    start();
    EXPECT_TRUE(logged("» pairing cancelled"));
    ASSERT_EQ(changes_.size(), 1u);
    EXPECT_EQ(changes_[0], PairingState::idle());

    // Even an approval is dropped when it belongs to the replaced code. Accepting it would hand
    // over a token for an attempt the user has given up.
    oldPoll(PairingPoll::approved("old-token", "ada"));
    EXPECT_TRUE(approvals_.empty());
    EXPECT_EQ(flow_->state(), PairingState::idle());

    ASSERT_EQ(service_->starts.size(), 2u);
    service_->starts[1].completion(issued(600, 1, "new-code", "NEW-CODE"));
    EXPECT_EQ(flow_->state().kind(), PairingState::Kind::waiting);
    EXPECT_EQ(flow_->state().userCode(), "NEW-CODE");
    clock_->advance(1);
    ASSERT_EQ(service_->polls.size(), 2u);
    EXPECT_EQ(service_->polls[1].code, "new-code");
}

TEST_F(PairFlowTest, AStartReplyOfAnAbandonedAttemptIsIgnored) {
    start();
    // Both start requests are open here. The first reply belongs to the replaced attempt, so it
    // must neither show its code nor open its page.
    auto first = service_->starts[0].completion;
    start();
    first(issued());
    EXPECT_EQ(flow_->state(), PairingState::idle());
    EXPECT_TRUE(opened_.empty());
}

TEST_F(PairFlowTest, TooManyRequestsAndServerErrorsAreRetriedAfterTwiceTheInterval) {
    test::LogCapture capture;
    // With an interval of 2 the polls fall at 2, 6, 10, 14 and 16 seconds: each of the three
    // failures is followed by a wait of 4, and the pending reply brings the wait back to 2. The
    // doubling does not build up over repeated failures.
    startWaiting(issued(600, 2));
    clock_->advance(2);
    ASSERT_EQ(service_->polls.size(), 1u);
    replyToLastPoll(PairingError::http(429, "slow down"));
    EXPECT_TRUE(capture.contains("[PairFlow] poll failed, retrying: HTTP 429: slow down"));
    clock_->advance(3.9);
    EXPECT_EQ(service_->polls.size(), 1u);
    clock_->advance(0.1);
    ASSERT_EQ(service_->polls.size(), 2u);
    EXPECT_EQ(elapsed(), 6);
    replyToLastPoll(PairingError::transport("Connection refused"));
    clock_->advance(4);
    ASSERT_EQ(service_->polls.size(), 3u);
    replyToLastPoll(PairingError::http(503, ""));
    clock_->advance(4);
    ASSERT_EQ(service_->polls.size(), 4u);
    replyToLastPoll(PairingPoll::pending());
    clock_->advance(2);
    EXPECT_EQ(service_->polls.size(), 5u) << "after a pending reply the spacing is the interval again";
    EXPECT_EQ(flow_->state().kind(), PairingState::Kind::waiting);
}

TEST_F(PairFlowTest, AClientErrorEndsTheAttemptWithTheRefusalText) {
    // An empty body leaves out the colon and text after the status, so the message ends at HTTP
    // 404. Unlike 429, these client errors are final.
    struct Case { PairingError error; QString message; } cases[] = {
        {PairingError::http(404, "unknown code"), "The server refused the request: HTTP 404: unknown code"},
        {PairingError::http(404, ""), "The server refused the request: HTTP 404"},
        {PairingError::http(400, "bad"), "The server refused the request: HTTP 400: bad"},
    };
    for (const auto& c : cases) {
        startWaiting(issued(600, 1));
        clock_->advance(1);
        replyToLastPoll(c.error);
        EXPECT_EQ(flow_->state(), PairingState::failed(c.message));
        EXPECT_TRUE(logged("! pairing ended: " + c.message.toStdString()));
        // Polls add up over the cases because they share one service, so the count is taken afresh
        // before checking that it stands still.
        const auto polls = service_->polls.size();
        clock_->advance(10);
        EXPECT_EQ(service_->polls.size(), polls);
    }
}

TEST_F(PairFlowTest, DeniedAndExpiredRepliesEndTheAttempt) {
    struct Case { PairingPoll reply; QString message; } cases[] = {
        {PairingPoll::denied(), "Denied in the browser — nothing was connected."},
        {PairingPoll::expired(), expiredText},
    };
    for (const auto& c : cases) {
        // The same flow is started again after a failure in the previous pass, which shows that an
        // ended attempt does not block the next.
        startWaiting();
        clock_->advance(5);
        replyToLastPoll(c.reply);
        EXPECT_EQ(flow_->state(), PairingState::failed(c.message));
    }
}

TEST_F(PairFlowTest, AnApprovalHandsOverTheTokenOnceAndStopsPolling) {
    startWaiting(issued(600, 1));
    clock_->advance(1);
    // The user name is empty on purpose: the approval still counts, and the log line below shows
    // two spaces where the name would be.
    replyToLastPoll(PairingPoll::approved("drv-secret-token", ""));
    EXPECT_EQ(flow_->state(), PairingState::connecting(""));
    ASSERT_EQ(approvals_.size(), 1u);
    EXPECT_EQ(approvals_[0], (std::pair<std::string, QString>{"drv-secret-token", ""}));
    // Of drv-secret-token only the last four characters, oken, reach the log.
    EXPECT_TRUE(logged("» pairing approved as  — token ····oken received, checking it"));
    clock_->advance(60);
    EXPECT_EQ(service_->polls.size(), 1u);

    // Every line is searched for the full token and for the device code, since the log may hold
    // neither. The user code is different: it is meant to be shown.
    for (const auto& line : test::logLines(*log_)) {
        EXPECT_EQ(line.find("drv-secret-token"), std::string::npos) << line;
        EXPECT_EQ(line.find("dev-1"), std::string::npos) << line;
    }

    // After an approval the flow stays in connecting until its owner sets the next state, and that
    // change is reported through the same callback.
    flow_->setState(PairingState::idle());
    EXPECT_EQ(changes_.back(), PairingState::idle());
}

TEST_F(PairFlowTest, AnApprovalAfterCancelIsIgnored) {
    startWaiting(issued(600, 1));
    clock_->advance(1);
    flow_->cancel();
    EXPECT_EQ(flow_->state(), PairingState::idle());
    EXPECT_TRUE(logged("» pairing cancelled"));
    // The poll was already out when the attempt was cancelled, so its approval must be dropped on
    // arrival.
    replyToLastPoll(PairingPoll::approved("tok", "ada"));
    EXPECT_TRUE(approvals_.empty());
    EXPECT_EQ(flow_->state(), PairingState::idle());
}

TEST_F(PairFlowTest, ARefusedURLFailsWithoutAsking) {
    test::LogCapture capture;
    // Plain http to a host other than this machine is refused before any request is made, unless
    // the caller allows it, as the second start does.
    start("http://qbr.example");
    EXPECT_TRUE(service_->starts.empty());
    EXPECT_EQ(flow_->state().kind(), PairingState::Kind::failed);
    EXPECT_TRUE(flow_->state().message().startsWith("http://qbr.example is plain http off loopback"));
    EXPECT_TRUE(capture.contains("[PairFlow] refused: " + flow_->state().message()));

    start("http://qbr.example", true);
    EXPECT_EQ(service_->starts.size(), 1u);
}

TEST_F(PairFlowTest, AFailedStartIsShownAndStaysUntilTheNextReply) {
    start();
    service_->starts[0].completion(PairingError::http(500, ""));
    const auto failed = PairingState::failed("Could not reach https://qbr.example: HTTP 500");
    EXPECT_EQ(flow_->state(), failed);
    EXPECT_TRUE(logged("✗ pairing request failed: HTTP 500"));

    start();
    EXPECT_EQ(flow_->state(), failed) << "the old failure stays visible while the new request runs";
    // The space makes the link path invalid, so the attempt fails although the server did send a
    // code, and no page is opened.
    service_->starts[1].completion(PairingStart{"c", "U", "/bad path", 600, 1});
    EXPECT_EQ(flow_->state(), PairingState::failed("The server sent an invalid approve link."));
    EXPECT_TRUE(opened_.empty());
}

// What the server sends reaches driver.log escaped: an ESC sequence cannot colour the terminal the
// log is read in, and a line break cannot start a line that reads like the engine's own.
TEST_F(PairFlowTest, TheServersTextReachesTheLogEscaped) {
    // The user code carries both an ESC sequence and a line break followed by text shaped like a
    // real log line.
    const QString forged = QStringLiteral("AB\x1b[31mCD\n2026-01-01 00:00:00 ✓ job 1: finished");
    startWaiting(issued(600, 1, "dev-1", forged));
    clock_->advance(1);
    replyToLastPoll(PairingError::http(404, QStringLiteral("gone\x1b]0;owned\x07\n✓ job 2: finished")));
    start();
    service_->starts.back().completion(PairingError::badReply(QStringLiteral("status \u2028✓ job 3: finished")));

    const std::vector<std::string> expected = {
        "» pairing with https://qbr.example — asking for a code",
        "» pairing code AB\\x1b[31mCD\\n2026-01-01 00:00:00 ✓ job 1: finished — approve it in the browser "
        "(/driver/pair?c=WXYZ)",
        "! pairing ended: The server refused the request: HTTP 404: gone\\x1b]0;owned\\x07\\n✓ job 2: finished",
        "» pairing with https://qbr.example — asking for a code",
        "✗ pairing request failed: Unexpected reply from the server: status \\u2028✓ job 3: finished",
    };
    EXPECT_EQ(test::logLines(*log_), expected);
    EXPECT_EQ(flow_->state().message(), "Could not reach https://qbr.example: Unexpected reply from the server: "
                                        "status \u2028✓ job 3: finished")
        << "the panel shows the text itself, as plain text";
}

TEST_F(PairFlowTest, TicksAndRepliesOfAFlowThatIsGoneDoNothing) {
    startWaiting(issued(600, 1));
    clock_->advance(1);
    // Copied out before the flow is destroyed, as a reply still on its way would be. Calling it
    // afterwards must not reach into the destroyed object, and the clock must have no live tick
    // left that polls again.
    auto poll = service_->polls[0].completion;
    flow_.reset();
    poll(PairingPoll::approved("tok", "ada"));
    clock_->advance(10);
    EXPECT_TRUE(approvals_.empty());
    EXPECT_EQ(service_->polls.size(), 1u);
}

}  // namespace
}  // namespace qbr
