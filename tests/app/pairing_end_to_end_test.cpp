// Pairing from the first request to the saved connection: the real pairing client against the
// fake server's pairing endpoints, then the connect flow's dry run with the real engine greeting
// the same fake server with the token the pairing delivered.

#include "connect_flow.h"
#include "keyring_queue.h"
#include "file_log_lines.h"
#include "manual_clock.h"
#include "memory_secret_store.h"
#include "pair_flow.h"
#include "pairing_client.h"
#include "real_driver_factory.h"
#include "settings_store.h"
#include "test_support.h"
#include "update_checker.h"

#include "fake_server.h"
#include "protocol/http.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace qbr {
namespace {

// The real engine, finding its executor in one more folder (a stand-in that the dry run only locates).
class ExecutorFolderFactory final : public DriverFactory {
public:
    explicit ExecutorFolderFactory(std::string folder) : folder_(std::move(folder)) {}
    std::shared_ptr<DriverHandle> make(const DriverConfig& config, std::shared_ptr<LogSink> log,
                                       std::weak_ptr<DriverObserver> observer) override {
        DriverConfig withFolder = config;
        // The caller's config is const, so the folder goes into a copy, ahead of the directories
        // the config already lists.
        withFolder.extraPathDirs.insert(withFolder.extraPathDirs.begin(), folder_);
        return real_.make(withFolder, std::move(log), std::move(observer));
    }

private:
    const std::string folder_;
    RealDriverFactory real_;
};

TEST(PairingEndToEnd, ApprovalConnectsThroughTheEnginesDryRunAndSavesTheConnection) {
    // Declared first and so destroyed last: the settings file, the log and the executor below all
    // live in this folder.
    QTemporaryDir dir;
    const QString executor = dir.filePath("bin/ego-browser");
    ASSERT_TRUE(QDir().mkpath(dir.filePath("bin")));
    {
        // The inner block closes the file, and so flushes it, before its mode is changed and
        // anything looks for it.
        QFile file(executor);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\nexit 0\n");
    }
    ::chmod(executor.toLocal8Bit().constData(), 0755);

    testkit::FakeServer server;
    // Queued replies are used up in order, so the first poll hears "pending" and the second gets
    // the approval.
    server.enqueueReply("POST", PairingClient::pollPath, testkit::FakeServer::pairingStatus("pending"));
    server.enqueueReply("POST", PairingClient::pollPath, testkit::FakeServer::pairingApproval("drv-paired-9876", "ada"));
    const QString serverURL = QString::fromStdString(server.url());

    auto secrets = std::make_shared<MemorySecretStore>();
    auto settings = std::make_shared<SettingsStore>(
        std::make_unique<QSettings>(dir.filePath("settings.ini"), QSettings::IniFormat));
    auto log = std::make_shared<FileLog>(dir.filePath("logs").toStdString());
    // A fixed start, 50 years of 365 days or 438,000 hours after the epoch. Time moves only when
    // the test calls advance(), so no poll happens on its own.
    auto clock = std::make_shared<ManualClock>(Date{} + std::chrono::hours(24 * 365 * 50));
    ConnectFlow connectFlow(std::make_shared<KeyringQueue>(secrets), settings, log, [&] { return executor.toStdString(); },
                            std::make_shared<ExecutorFolderFactory>(dir.filePath("bin").toStdString()));
    std::vector<QUrl> opened;
    PairFlow pairFlow(std::make_shared<PairingClient>(HttpSession::make(), "app/9.9.9"),
                      [&](const QUrl& url) { opened.push_back(url); }, [] { return QStringLiteral("Ada's laptop"); },
                      log, clock);

    // What the app model does with an approval: connect, then end the connecting state.
    std::optional<ConnectResult> result;
    // The trailing slash checks the trimming on the way to the pairing requests and the opened
    // page, while connect() below gets the URL without it.
    pairFlow.start(serverURL + "/", false, [&](const std::string& token, const QString&) {
        connectFlow.connect({serverURL, token, "", false}, [&](const ConnectResult& r) {
            result = r;
            // The state is touched only if it is still connecting, so a result that arrives after
            // the flow has moved on does not overwrite the newer state.
            if (pairFlow.state().kind() == PairingState::Kind::connecting) {
                pairFlow.setState(r.reason == ExitReason::clean()
                                      ? PairingState::idle()
                                      : PairingState::failed(r.text.title + " — " + r.text.detail));
            }
        });
    });

    ASSERT_TRUE(test::waitUntil([&] { return pairFlow.state().kind() == PairingState::Kind::waiting; }));
    EXPECT_EQ(pairFlow.state().userCode(), "WXYZ-1234");
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(serverURL + "/driver/pair?code=WXYZ-1234")});

    clock->advance(1);  // first poll: pending, and the next tick is scheduled
    // The next tick is scheduled only once the reply to the first poll is in. Advancing the clock
    // before that would find nothing to fire, and the second poll would never be sent.
    ASSERT_TRUE(test::waitUntil([&] { return clock->pendingCount() == 1; }));
    clock->advance(1);  // second poll: approved
    // This wait covers the second poll and the engine's whole dry run after it, hence the longer
    // limit.
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }, 30));

    EXPECT_EQ(result->reason, ExitReason::clean());
    // The name comes from the engine's greeting, not from the pairing, which was approved as
    // "ada"; the two log lines checked below show both names.
    EXPECT_EQ(result->username, "tester");
    EXPECT_EQ(pairFlow.state(), PairingState::idle());
    EXPECT_EQ(secrets->read(SecretAccount::driverToken), "drv-paired-9876");
    EXPECT_EQ(secrets->read(SecretAccount::llmKey), std::nullopt);
    EXPECT_EQ(settings->serverURL(), serverURL);
    EXPECT_FALSE(settings->allowInsecure());

    const auto starts = server.requestsTo(PairingClient::startPath);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].body, R"({"host":"Ada's laptop"})");
    EXPECT_EQ(starts[0].header("X-QBR-Driver-Client"), "app/9.9.9");
    const auto polls = server.requestsTo(PairingClient::pollPath);
    // Exactly two: the approval ends the polling.
    ASSERT_EQ(polls.size(), 2u);
    EXPECT_EQ(polls[1].body, R"({"code":"device-code-1"})");
    for (const auto& request : {starts[0], polls[0], polls[1]}) {
        EXPECT_EQ(request.header("Authorization"), std::nullopt) << "no pairing request carries a token";
    }
    const auto hellos = server.requestsTo("/api/driver/hello");
    ASSERT_EQ(hellos.size(), 1u);
    // The token delivered by the pairing is the one the engine presents, which ties the two halves
    // of the test together.
    EXPECT_EQ(hellos[0].header("Authorization"), "Bearer drv-paired-9876");
    EXPECT_TRUE(server.requestsTo("/api/driver/poll").empty()) << "a dry run serves nothing";

    EXPECT_TRUE(test::hasLine(*log, "» pairing approved as ada — token ····9876 received, checking it"));
    EXPECT_TRUE(test::hasLine(*log, "» connected as tester — settings saved"));
    // The line above may show the last four characters, "9876", but the whole token and the device
    // code must not appear anywhere in the log.
    for (const auto& line : test::logLines(*log)) {
        EXPECT_EQ(line.find("drv-paired-9876"), std::string::npos) << line;
        EXPECT_EQ(line.find("device-code-1"), std::string::npos) << line;
    }
}

TEST(PairingEndToEnd, TheFakeServerScriptsDenialsErrorsAndTheManifest) {
    testkit::FakeServer server;
    server.enqueueReply("POST", PairingClient::pollPath, testkit::FakeServer::pairingStatus("denied"));
    server.enqueueReply("POST", PairingClient::pollPath, testkit::FakeReply::json({{"detail", "unknown code"}}, 404));
    server.enqueueReply("POST", PairingClient::pollPath, testkit::FakeReply::text(200, "not json"));
    server.setManifest({{"app_version", "9.0.0"}});
    const QString url = QString::fromStdString(server.url());

    PairingClient client(HttpSession::make(), "app/1.0.0");
    std::vector<std::variant<PairingPoll, PairingError>> replies;
    // Four polls against three queued replies: the last one shows that the server falls back to
    // "pending" when its queue is empty.
    for (int i = 0; i < 4; ++i) {
        client.poll(url, false, "c", [&](const std::variant<PairingPoll, PairingError>& r) { replies.push_back(r); });
        // Waiting for each reply before the next poll keeps the answers in the order they were
        // queued, so replies[i] belongs to poll i.
        ASSERT_TRUE(test::waitUntil([&] { return replies.size() == std::size_t(i + 1); }));
    }
    EXPECT_EQ(replies[0], (std::variant<PairingPoll, PairingError>(PairingPoll::denied())));
    EXPECT_EQ(replies[1], (std::variant<PairingPoll, PairingError>(PairingError::http(404, "unknown code"))));
    // "not json" comes with status 200, so it fails in decoding and not as an HTTP error like the
    // 404 before it.
    EXPECT_EQ(replies[2], (std::variant<PairingPoll, PairingError>(PairingError::badReply("no status"))));
    EXPECT_EQ(replies[3], (std::variant<PairingPoll, PairingError>(PairingPoll::pending())));

    UpdateChecker checker(HttpSession::make(), "1.0.0");
    std::optional<UpdateChecker::Result> manifest;
    // The manifest is served by the same fake server, apart from the queue of poll replies used up
    // above.
    checker.check(url, false, [&](const UpdateChecker::Result& r) { manifest = r; });
    ASSERT_TRUE(test::waitUntil([&] { return manifest.has_value(); }));
    ASSERT_TRUE(std::holds_alternative<AppManifest>(*manifest));
    EXPECT_EQ(std::get<AppManifest>(*manifest).appVersion, "9.0.0");
}

}  // namespace
}  // namespace qbr
